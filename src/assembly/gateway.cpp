#include "assembly/gateway.hpp"

#include "assembly/gateway-lifecycle.hpp"
#include "lib/server/socket/web/loops.hpp"
#include "push/push-subscriber.hpp"
#include "servlet/webapp-servlet.hpp"

namespace qf::app::assembly {

std::unique_ptr<qf::server::socket::web::Server> New(const config::Config& config, std::shared_ptr<Backends> backends,
                                                     int loops) {
  auto webapp = std::make_shared<servlet::WebappServlets>(backends->CentralAPI(), backends->Subscriber());
  webapp->VerifyKey = config.VerifyKey;
  webapp->SignKey = config.SignKey;
  auto srv = std::make_unique<qf::server::socket::web::Server>(loops);
  // With one loop the push subscriber runs on it: a thread of its own would
  // only take turns with it.
  if (srv->EventLoops().Size() == 1) backends->Subscriber()->ShareLoop(srv->EventLoops().At(0));
  // A copy, so that the defaults applied at the start land in the server
  // and not in the configuration.
  srv->Settings = config.ServerHandler->Web;
  srv->Registry.Register("/webapp", std::move(webapp));
  srv->Lifecycle = std::make_shared<GatewayLifecycle>(srv->Registry, config, std::move(backends));
  return srv;
}

}  // namespace qf::app::assembly
