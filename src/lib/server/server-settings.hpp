#pragma once
// The base level of a server's settings: the listener's settings and the
// server's name. Upper levels hold it as a member.
#include <string>

#include "lib/configuration/fields.hpp"
#include "lib/server/connection-settings.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server {

struct ServerHandlers {
  ConnectionHandlers Connection;
  std::string Name;

  // The listener's defaults, then the name's; never fails.
  Error Validate();
};

inline constexpr const char* kDefaultName = "Server";

// Field table for the configuration loader: the listener settings as an
// embedded level, then Name.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::server
