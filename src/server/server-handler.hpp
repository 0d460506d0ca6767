#pragma once
// The gateway level of the settings-and-hooks object: the RPC level as
// configured, plus the backends and the push subscriber, which open with
// the server and close after its last connection has ended.
#include <memory>

#include "config/config.hpp"
#include "gateway/rpc/server/server-handler.hpp"

namespace qf::app::server {

class Backends;

class ServerHandlers : public gateway::rpc::server::ServerHandlers {
 public:
  // A copy of `settings`, so that the defaults applied at the start land
  // here and not in the configuration; `config` outlives the server.
  // `backends` are opened by Init and closed by Destroy.
  ServerHandlers(const gateway::rpc::server::ServerHandlers& settings, const config::Config& config,
                 std::shared_ptr<Backends> backends)
      : gateway::rpc::server::ServerHandlers(settings), Config(&config), backends_(std::move(backends)) {}

  // The servlets' Init, then the central API client, the Redis pool and
  // the Kafka producer, then the push subscriber.
  asio::awaitable<Error> Init(qf::server::ServerCtxPtr ctx) override;
  asio::awaitable<Error> OnStart(qf::server::ServerCtxPtr ctx) override;
  asio::awaitable<void> OnStop(qf::server::ServerCtxPtr ctx) override;
  // The push subscriber, then the backends, then the servlets' Destroy.
  asio::awaitable<void> Destroy(qf::server::ServerCtxPtr ctx) override;

  const config::Config* Config;

 private:
  std::shared_ptr<Backends> backends_;
};

}  // namespace qf::app::server
