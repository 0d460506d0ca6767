/*
 * Wraps the external clients and the subscribe package into the servlets' lifecycle. Init brings
 * up servlets, clients and subscribe in that order, and Destroy undoes them in reverse. OnStart
 * and OnStop only forward to the servlets.
 */
#include "server/gateway-lifecycle.hpp"

#include "gateway/external/external.hpp"
#include "subscribe/subscribe.hpp"

namespace qf::app::server {

asio::awaitable<Error> GatewayLifecycle::Init(qf::server::ServerCtxPtr ctx) {
  // A failed servlet Init returns before any client is opened.
  if (Error err = co_await servlets_.Init(ctx)) co_return err;
  gateway::external::InitPackage(Config->External.get());
  co_await subscribe::InitPackage();
  co_return Error{};
}

asio::awaitable<Error> GatewayLifecycle::OnStart(qf::server::ServerCtxPtr ctx) {
  co_return co_await servlets_.OnStart(ctx);
}

asio::awaitable<void> GatewayLifecycle::OnStop(qf::server::ServerCtxPtr ctx) { co_await servlets_.OnStop(ctx); }

asio::awaitable<void> GatewayLifecycle::Destroy(qf::server::ServerCtxPtr ctx) {
  co_await subscribe::DestroyPackage();
  gateway::external::DestroyPackage(Config->External.get());
  co_await servlets_.Destroy(ctx);
}

}  // namespace qf::app::server
