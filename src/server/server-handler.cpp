/*
 * Fits the backends inside the base handlers' lifecycle: they open after Base::Init and close
 * before Base::Destroy, while start and stop pass straight through.
 */
#include "server/server-handler.hpp"

#include "server/backends.hpp"

namespace qf::app::server {

using Base = gateway::rpc::server::ServerHandlers;

asio::awaitable<Error> ServerHandlers::Init(qf::server::ServerCtxPtr ctx) {
  if (Error err = co_await Base::Init(ctx)) co_return err;
  // Open yields no Error, so an error returned from Init comes from Base::Init.
  co_await backends_->Open(Config->External.get());
  co_return Error{};
}

asio::awaitable<Error> ServerHandlers::OnStart(qf::server::ServerCtxPtr ctx) { co_return co_await Base::OnStart(ctx); }

asio::awaitable<void> ServerHandlers::OnStop(qf::server::ServerCtxPtr ctx) { co_await Base::OnStop(ctx); }

asio::awaitable<void> ServerHandlers::Destroy(qf::server::ServerCtxPtr ctx) {
  co_await backends_->Close();
  co_await Base::Destroy(ctx);
}

}  // namespace qf::app::server
