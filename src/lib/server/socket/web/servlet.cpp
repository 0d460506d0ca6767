/*
 * Neutral defaults for a servlet: the hooks succeed or do nothing, so a derived servlet overrides
 * just the operations it needs.
 */
#include "lib/server/socket/web/servlet.hpp"

namespace qf::server::socket::web {

asio::awaitable<void> Servlets::Destroy(server::ServerCtxPtr) { co_return; }

asio::awaitable<void> Servlets::Handle(server::ServletCtxPtr, std::shared_ptr<Session>) { co_return; }

Result<std::optional<ResponseHeader>> Servlets::Handshake(server::ServletCtxPtr, RequestCtx&) {
  // A successful Result around an empty optional: accepted, with no extra headers for the 101
  // response. An error here would make the server answer 406.
  return std::optional<ResponseHeader>();
}

asio::awaitable<Error> Servlets::Init(server::ServerCtxPtr) { co_return Error{}; }

void Servlets::OnConnect(server::ServletCtxPtr, std::shared_ptr<Conn>) {}

void Servlets::OnDisconnect(server::ServletCtxPtr) {}

asio::awaitable<Error> Servlets::OnStart(server::ServerCtxPtr) { co_return Error{}; }

asio::awaitable<void> Servlets::OnStop(server::ServerCtxPtr) { co_return; }

server::ServletCtxPtr Servlets::ServletCtx(server::ServerCtxPtr serverCtx) {
  return server::NewServletCtx(std::move(serverCtx));
}

}  // namespace qf::server::socket::web
