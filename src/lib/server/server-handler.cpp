#include "lib/server/server-handler.hpp"

namespace qf::server {

ServerCtxPtr ServerHandlers::ServerCtx() const { return NewServerCtx(); }

asio::awaitable<Error> ServerHandlers::Init(ServerCtxPtr) { co_return Error{}; }
asio::awaitable<Error> ServerHandlers::OnStart(ServerCtxPtr) { co_return Error{}; }
asio::awaitable<void> ServerHandlers::OnStop(ServerCtxPtr) { co_return; }
asio::awaitable<void> ServerHandlers::Destroy(ServerCtxPtr) { co_return; }

Error ServerHandlers::Validate() {
  if (Error err = ConnectionHandlers::Validate()) return err;
  if (Name.empty()) Name = kDefaultName;
  return {};
}

}  // namespace qf::server
