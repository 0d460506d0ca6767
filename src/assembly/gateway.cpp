#include "assembly/gateway.hpp"

#include "assembly/gateway-lifecycle.hpp"
#include "servlet/webapp-servlet.hpp"

namespace qf::app::assembly {

std::unique_ptr<qf::server::socket::web::Server> New(const config::Config& config, std::shared_ptr<Backends> backends,
                                                     int loops) {
  auto webapp = std::make_shared<servlet::WebappServlets>(backends->CentralAPI(), backends->Subscriber());
  webapp->VerifyKey = config.VerifyKey;
  auto srv = std::make_unique<qf::server::socket::web::Server>(loops);
  // A copy, so that the defaults applied at the start land in the server
  // and not in the configuration.
  srv->Settings = config.ServerHandler->Web;
  srv->Registry.Register(std::string(servlet::kWebappPath), std::move(webapp));
  srv->Lifecycle = std::make_shared<GatewayLifecycle>(srv->Registry, config, std::move(backends));
  return srv;
}

}  // namespace qf::app::assembly
