/*
 * Assembles a server without starting it: a servlet given the keys and backend handles is
 * registered in a handler object, which the server then holds.
 */
#include "server/server.hpp"

#include "server/server-handler.hpp"
#include "servlet/webapp-servlet.hpp"

namespace qf::app::server {

std::unique_ptr<qf::server::socket::web::Server> New(const config::Config& config, std::shared_ptr<Backends> backends,
                                                     int loops) {
  // Must precede the move of backends into the handlers below.
  auto webapp = std::make_shared<servlet::WebappServlets>(backends->CentralAPI(), backends->Subscriber());
  webapp->VerifyKey = config.VerifyKey;
  webapp->SignKey = config.SignKey;
  // The caller ensures config.ServerHandler is set, as it is dereferenced here.
  auto handlers = std::make_shared<ServerHandlers>(*config.ServerHandler, config, std::move(backends));
  handlers->RegisterServlet("/webapp", std::move(webapp));
  auto srv = std::make_unique<qf::server::socket::web::Server>(loops);
  srv->ServerHandler = std::move(handlers);
  return srv;
}

}  // namespace qf::app::server
