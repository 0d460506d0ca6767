#pragma once
// Admission to "/webapp": what a refused token is told, and the id an
// admitted connection's session gets.
#include <string>

#include "lib/util/errors/error.hpp"

namespace qf::app::servlet {

// A token that verifies but does not name a member.
extern const Error ErrNoMemberID;

// A new random version-4 UUID in canonical lower-case form (36 characters).
Result<std::string> newSessionID();

}  // namespace qf::app::servlet
