/*
 * Wraps the servlets' hooks so that the backends open only once the servlets' Init has succeeded,
 * and close before the servlets' Destroy. Start and stop go straight to the servlets.
 */
#include "assembly/gateway-lifecycle.hpp"

#include "assembly/backends.hpp"

namespace qf::app::assembly {

asio::awaitable<Error> GatewayLifecycle::Init(qf::server::ServerCtxPtr ctx) {
  if (Error err = co_await servlets_.Init(ctx)) co_return err;
  // An absent "external" section reaches Open as a null pointer.
  co_await backends_->Open(Config->External.get());
  co_return Error{};
}

asio::awaitable<Error> GatewayLifecycle::OnStart(qf::server::ServerCtxPtr ctx) {
  co_return co_await servlets_.OnStart(ctx);
}

asio::awaitable<void> GatewayLifecycle::OnStop(qf::server::ServerCtxPtr ctx) { co_await servlets_.OnStop(ctx); }

asio::awaitable<void> GatewayLifecycle::Destroy(qf::server::ServerCtxPtr ctx) {
  co_await backends_->Close();
  co_await servlets_.Destroy(ctx);
}

}  // namespace qf::app::assembly
