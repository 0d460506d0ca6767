#pragma once
// Admission to "/webapp": what a refused token is told, what the operator
// asks of a token, and the id an admitted connection's session gets.
#include <chrono>
#include <functional>
#include <string>

#include "lib/util/errors/error.hpp"
#include "lib/util/jwt/jwt.hpp"

namespace qf::app::servlet {

// A token that verifies but does not name a member: no "sub", one that is
// not a string, or an empty one.
extern const Error ErrNoMemberID;

// What a member token must show beyond its signature, and whether its
// session ends when the token does. Off at its zero value.
struct TokenPolicy {
  util::jwt::Rules Rules;
  // The session is closed with 1008 "token expired" once "exp" plus the
  // leeway has passed.
  bool CloseAtExpiry = false;
  // The wall clock a token's times are read against, at the upgrade and
  // for the close at expiry; tests hold it still.
  std::function<std::chrono::system_clock::time_point()> Now = [] { return std::chrono::system_clock::now(); };
};

// A new random version-4 UUID in canonical lower-case form (36 characters).
Result<std::string> newSessionID();

}  // namespace qf::app::servlet
