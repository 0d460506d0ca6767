#pragma once
// The socket level of a server's settings: the base level and the
// WebSocket read and write settings.
#include "lib/configuration/fields.hpp"
#include "lib/server/server-settings.hpp"
#include "lib/server/socket/socket-readwrite-settings.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

struct ServerHandlers {
  server::ServerHandlers Server;
  ReadWriteHandlers ReadWrite;

  // Both parts' defaults, the server part first; never fails.
  Error Validate();
};

// Field table for the configuration loader: both parts as embedded levels.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::server::socket
