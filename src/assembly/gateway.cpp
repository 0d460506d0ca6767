#include "assembly/gateway.hpp"

#include <algorithm>
#include <chrono>

#include "assembly/gateway-lifecycle.hpp"
#include "lib/server/socket/web/loops.hpp"
#include "push/push-subscriber.hpp"
#include "servlet/webapp-servlet.hpp"

namespace qf::app::assembly {

namespace {

servlet::TokenPolicy tokenPolicy(const config::MemberToken* t) {
  servlet::TokenPolicy p;
  if (t == nullptr) return p;
  p.Rules.Issuer = t->Issuer;
  p.Rules.Audience = t->Audience;
  p.Rules.RequireExp = t->RequireExp;
  p.Rules.Leeway = std::chrono::duration_cast<std::chrono::seconds>(std::max(t->Leeway, std::chrono::nanoseconds::zero()));
  p.CloseAtExpiry = t->CloseAtExpiry;
  return p;
}

// The keys read at start; with their file known, it is looked at again
// while serving.
std::shared_ptr<servlet::KeyRing> keyRing(const config::Config& config) {
  if (config.VerifyKeyFile.empty()) return std::make_shared<servlet::KeyRing>(config.VerifyKeys);
  auto ring = std::make_shared<servlet::KeyRing>(config.VerifyKeys, config.VerifyKeyFile, config::LoadVerifyKeys);
  servlet::KeyRing::Watch(ring,
                          config.MemberToken ? config.MemberToken->KeyCheckInterval : std::chrono::nanoseconds::zero());
  return ring;
}

}  // namespace

std::unique_ptr<qf::server::socket::web::Server> New(const config::Config& config, std::shared_ptr<Backends> backends,
                                                     int loops) {
  auto webapp = std::make_shared<servlet::WebappServlets>(backends->CentralAPI(), backends->Subscriber());
  webapp->VerifyKeys = keyRing(config);
  webapp->Policy = tokenPolicy(config.MemberToken.get());
  const gateway::rpc::settings::ServerHandlers& share = *config.ServerHandler;
  webapp->MaxSessionsPerMember = static_cast<std::size_t>(std::max<std::int64_t>(0, share.MaxSessionsPerMember));
  webapp->Rate = {static_cast<double>(share.RequestRate), static_cast<double>(share.RequestBurst)};
  if (config.External && config.External->Redis && config.External->Redis->MemberRouting()) {
    // A member's channel is held while it has a session here.
    webapp->connections.OnFirstSession = [backends](std::string_view member) { backends->HoldMember(member); };
    webapp->connections.OnLastSession = [backends](std::string_view member) { backends->ReleaseMember(member); };
  }
  auto srv = std::make_unique<qf::server::socket::web::Server>(loops);
  // With one loop the push subscriber runs on it: a thread of its own would
  // only take turns with it.
  if (srv->EventLoops().Size() == 1) backends->Subscriber()->ShareLoop(srv->EventLoops().At(0));
  // A copy, so that the defaults applied at the start land in the server
  // and not in the configuration.
  srv->Settings = config.ServerHandler->Web;
  srv->Registry.Register(std::string(servlet::kWebappPath), std::move(webapp));
  srv->Lifecycle = std::make_shared<GatewayLifecycle>(srv->Registry, config, std::move(backends));
  return srv;
}

}  // namespace qf::app::assembly
