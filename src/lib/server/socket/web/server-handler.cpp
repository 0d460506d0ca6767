/*
 * Runs the lifecycle hooks of the servlets one at a time, in path order, and finds a request's
 * servlet in the same map. Each hook is awaited before the next begins, so a slow servlet delays
 * those after it.
 */
#include "lib/server/socket/web/server-handler.hpp"

#include "lib/server/socket/web/servlet.hpp"

namespace qf::server::socket::web {

bool ServerHandlers::CheckOrigin(RequestCtx&) { return true; }

asio::awaitable<void> ServerHandlers::Destroy(ServerCtxPtr ctx) {
  for (auto& [_, s] : servlets) co_await s->Destroy(ctx);
}

asio::awaitable<Error> ServerHandlers::Init(ServerCtxPtr ctx) {
  for (auto& [_, s] : servlets) {
    // The first error ends the loop: if the second of three servlets fails, the first stays
    // initialised and the third is not called.
    if (Error err = co_await s->Init(ctx)) co_return err;
  }
  co_return Error{};
}

asio::awaitable<Error> ServerHandlers::OnStart(ServerCtxPtr ctx) {
  for (auto& [_, s] : servlets) {
    if (Error err = co_await s->OnStart(ctx)) co_return err;
  }
  co_return Error{};
}

asio::awaitable<void> ServerHandlers::OnStop(ServerCtxPtr ctx) {
  for (auto& [_, s] : servlets) co_await s->OnStop(ctx);
}

void ServerHandlers::OnError(ServerCtxPtr, RequestCtx& r, int status, const Error&) {
  r.Error(status, http::obsolete_reason(static_cast<http::status>(status)));
  // Must follow Error(), which replaces the whole response, headers included.
  r.SetHeader("Sec-Websocket-Version", "13");
}

void ServerHandlers::RegisterServlet(std::string path, std::shared_ptr<web::Servlet> servlet) {
  servlets[std::move(path)] = std::move(servlet);
}

std::shared_ptr<web::Servlet> ServerHandlers::Servlet(ServerCtxPtr, RequestCtx& r) {
  const std::string& path = r.Path();
  if (path.empty() && servlets.size() == 1) return servlets.begin()->second;
  // cleanPath keeps a trailing slash, so a servlet stored under "/ws" is not found for "/ws/" and
  // the result is null.
  auto it = servlets.find(path);
  return it == servlets.end() ? nullptr : it->second;
}

}  // namespace qf::server::socket::web
