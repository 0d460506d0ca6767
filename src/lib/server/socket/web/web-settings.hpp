#pragma once
// The web level of a server's settings: the socket level, as the web server
// takes it. The servlets, the lifecycle and the hooks are not settings and
// are given to the server apart.
#include "lib/configuration/fields.hpp"
#include "lib/server/socket/socket-settings.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

struct ServerHandlers {
  socket::ServerHandlers Socket;

  // The socket level's defaults; never fails.
  Error Validate() { return Socket.Validate(); }
};

// Field table for the configuration loader: the socket level as an embedded
// level.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::server::socket::web
