/*
 * Builds the errors that carry a servlet's refusal to the HTTP answer, and gives the base servlet
 * defaults that accept every request and serve nothing.
 */
#include "lib/server/socket/web/servlet.hpp"

#include <fmt/format.h>

namespace qf::server::socket::web {

Error Refuse(int status, std::string reason) {
  if (status < 400 || status > 599) Fatal(fmt::format("servlet: {} is not a refusal's status", status));
  // Copied first, since the call's arguments have no fixed order and one moves the reason away.
  std::string message = reason;
  return Error::Make<Refusal>(status, std::move(reason), std::move(message));
}

// Always yields a Refusal, as the server dereferences it unchecked. Refuse(429, "busy") keeps its
// status and reason here; only the message gains the prefix.
Error HandshakeRefusal(const Error& err) {
  const auto* own = err.As<Refusal>();
  return Error::Make<Refusal>(own ? own->Status() : 406, own ? own->Reason() : std::string(),
                              fmt::format("Handshake err: {}", err));
}

asio::awaitable<void> Servlets::Destroy(server::ServerCtxPtr) { co_return; }

asio::awaitable<void> Servlets::Handle(server::ServletCtxPtr, std::shared_ptr<Session>) { co_return; }

Result<std::optional<ResponseHeader>> Servlets::Handshake(server::ServletCtxPtr, RequestCtx&) {
  // Success without extra headers: the upgrader then gets a null response header.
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
