#pragma once
// The application side of a WebSocket endpoint, and the base servlet whose
// operations servlets keep where they have nothing to add.
//
// A servlet meets its operations in this order: Init and, once the listener
// is open, OnStart (server start); for each upgrade request of its path
// ServletCtx then Handshake (on the request's task); after a successful
// upgrade OnConnect, Handle (on the connection's task) and, after the raw
// connection has been closed, OnDisconnect (on the connection's loop); OnStop
// when serving ends; Destroy after every connection has ended.
#include <memory>
#include <optional>

#include "lib/asio/asio.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/servlet-context.hpp"
#include "lib/server/socket/server-readwriter.hpp"
#include "lib/server/socket/web/http-server.hpp"
#include "lib/server/socket/web/upgrade.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

class Servlet : public socket::Servlet {
 public:
  // Accepts (optionally with headers for the 101 response, whose
  // Sec-Websocket-Protocol picks the subprotocol) or refuses the request.
  // Runs on many request tasks at once.
  virtual Result<std::optional<ResponseHeader>> Handshake(server::ServletCtxPtr servletCtx, RequestCtx& r) = 0;
};

class Servlets : public Servlet {
 public:
  asio::awaitable<void> Destroy(server::ServerCtxPtr serverCtx) override;
  // Returns at once: a servlet without a message loop lets its
  // connections be torn down instead of holding them.
  asio::awaitable<void> Handle(server::ServletCtxPtr servletCtx, std::shared_ptr<Session> session) override;
  // Accepts every request.
  Result<std::optional<ResponseHeader>> Handshake(server::ServletCtxPtr servletCtx, RequestCtx& r) override;
  asio::awaitable<Error> Init(server::ServerCtxPtr serverCtx) override;
  void OnConnect(server::ServletCtxPtr servletCtx, std::shared_ptr<Conn> conn) override;
  void OnDisconnect(server::ServletCtxPtr servletCtx) override;
  asio::awaitable<Error> OnStart(server::ServerCtxPtr serverCtx) override;
  asio::awaitable<void> OnStop(server::ServerCtxPtr serverCtx) override;
  // A new, empty context on every call.
  server::ServletCtxPtr ServletCtx(server::ServerCtxPtr serverCtx) override;
};

}  // namespace qf::server::socket::web
