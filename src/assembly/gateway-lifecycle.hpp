#pragma once
// The gateway level's lifecycle: the servlets' hooks, with the backends and
// the push subscriber, which open with the server and close after its last
// connection has ended.
#include <memory>

#include "config/config.hpp"
#include "lib/asio/asio.hpp"
#include "lib/server/lifecycle.hpp"
#include "lib/server/server-context.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::app::assembly {

class Backends;

class GatewayLifecycle final : public qf::server::Lifecycle {
 public:
  // `servlets` and `config` outlive it; `backends` are opened by Init and
  // closed by Destroy.
  GatewayLifecycle(qf::server::Lifecycle& servlets, const config::Config& config, std::shared_ptr<Backends> backends)
      : Config(&config), servlets_(servlets), backends_(std::move(backends)) {}

  // The servlets' Init, then the central API client, the Redis pool and
  // the Kafka producer, then the push subscriber.
  asio::awaitable<Error> Init(qf::server::ServerCtxPtr ctx) override;
  asio::awaitable<Error> OnStart(qf::server::ServerCtxPtr ctx) override;
  asio::awaitable<void> OnStop(qf::server::ServerCtxPtr ctx) override;
  // The push subscriber, then the backends, then the servlets' Destroy.
  asio::awaitable<void> Destroy(qf::server::ServerCtxPtr ctx) override;

  const config::Config* Config;

 private:
  qf::server::Lifecycle& servlets_;
  std::shared_ptr<Backends> backends_;
};

}  // namespace qf::app::assembly
