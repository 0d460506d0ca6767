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
//
// A servlet refuses a connection in one of two places. At Handshake, with an
// HTTP answer: any error refuses the request with 406, a Refusal with the
// status and reason it names (Refuse). Once upgraded it can only close:
// OnConnect cannot refuse, and Handle ends the connection with a close code
// (Session::Close). What a refusal must count against a limit (the sessions
// of one member, say) is taken at Handshake, where the answer can still be
// no, and handed to OnConnect in the servlet context; the context is dropped
// when the upgrade fails after the handshake, so what it holds is given back.
#include <memory>
#include <optional>
#include <string>

#include "lib/asio/asio.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/servlet-context.hpp"
#include "lib/server/socket/server-readwriter.hpp"
#include "lib/server/socket/web/http-server.hpp"
#include "lib/server/socket/web/upgrade.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

// A refused upgrade request: the HTTP status it is answered with and the
// reason sent as the answer's plain-text body (the status's standard phrase
// when empty). Its message is for the server's side alone, never sent.
class Refusal : public ErrorValue {
 public:
  Refusal(int status, std::string reason, std::string message)
      : status_(status), reason_(std::move(reason)), message_(std::move(message)) {}
  int Status() const { return status_; }
  const std::string& Reason() const { return reason_; }
  std::string Message() const override { return message_; }

 private:
  int status_;
  std::string reason_;
  std::string message_;
};

// What Handshake returns to refuse with `status` (400 to 599; any other is
// a programming error and ends the process) and `reason`, which the client
// reads, so it names no secret; the message is the reason.
Error Refuse(int status, std::string reason);

// What the server answers a Handshake error with, handed to the OnError
// hook: a Refusal's status and reason, else 406 with the standard phrase;
// the message is "Handshake err: " and the error's.
Error HandshakeRefusal(const Error& err);

class Servlet : public socket::Servlet {
 public:
  // Accepts (optionally with headers for the 101 response, whose
  // Sec-Websocket-Protocol picks the subprotocol) or refuses the request
  // with an error (see Refusal above). Runs on many request tasks at once.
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
