#pragma once
// What the web server asks of whoever runs it besides the settings, the
// servlets and the lifecycle. Each hook has the behaviour every server here
// keeps; replace one only to change it.
#include <functional>

#include "lib/asio/asio.hpp"
#include "lib/server/connection-settings.hpp"
#include "lib/server/listener.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/socket/web/http-server.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

// Every origin is accepted.
bool AcceptEveryOrigin(RequestCtx& r);

// Replaces the response with a plain-text error response for `status`:
// its body is the reason of a servlet's Refusal, when it has one, else the
// status's standard phrase. `err` is neither logged nor sent otherwise.
void ErrorResponse(const ServerCtxPtr& ctx, RequestCtx& r, int status, const Error& err);

// Opens the listener on the settings' Network and Address.
Result<StreamListenerPtr> ListenOn(const ConnectionHandlers& settings, asio::any_io_executor ex);

struct ServerHooks {
  // Whether the upgrade takes the request's origin.
  std::function<bool(RequestCtx&)> CheckOrigin = AcceptEveryOrigin;
  // Answers every refused request.
  std::function<void(const ServerCtxPtr&, RequestCtx&, int status, const Error&)> OnError = ErrorResponse;
  // Opens the listener, once per start.
  std::function<Result<StreamListenerPtr>(const ConnectionHandlers&, asio::any_io_executor)> Listener = ListenOn;
  // The server-wide context, made once per start.
  std::function<ServerCtxPtr()> ServerCtx = NewServerCtx;
};

}  // namespace qf::server::socket::web
