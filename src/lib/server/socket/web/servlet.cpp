#include "lib/server/socket/web/servlet.hpp"

namespace qf::server::socket::web {

asio::awaitable<void> Servlets::Destroy(::qf::server::ServerCtxPtr) { co_return; }

asio::awaitable<void> Servlets::Handle(::qf::server::ServletCtxPtr, std::shared_ptr<Session>) { co_return; }

Result<std::optional<ResponseHeader>> Servlets::Handshake(::qf::server::ServletCtxPtr, RequestCtx&) {
  return std::optional<ResponseHeader>();
}

asio::awaitable<Error> Servlets::Init(::qf::server::ServerCtxPtr) { co_return Error{}; }

void Servlets::OnConnect(::qf::server::ServletCtxPtr, std::shared_ptr<Conn>) {}

void Servlets::OnDisconnect(::qf::server::ServletCtxPtr) {}

asio::awaitable<Error> Servlets::OnStart(::qf::server::ServerCtxPtr) { co_return Error{}; }

asio::awaitable<void> Servlets::OnStop(::qf::server::ServerCtxPtr) { co_return; }

::qf::server::ServletCtxPtr Servlets::ServletCtx(::qf::server::ServerCtxPtr serverCtx) {
  return ::qf::server::NewServletCtx(std::move(serverCtx));
}

}  // namespace qf::server::socket::web
