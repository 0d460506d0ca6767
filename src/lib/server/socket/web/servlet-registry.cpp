/*
 * Finds the servlet for a request path and passes the server's lifecycle calls on to the servlets
 * one at a time, each awaited before the next is called.
 */
#include "lib/server/socket/web/servlet-registry.hpp"

#include "lib/server/socket/web/servlet.hpp"

namespace qf::server::socket::web {

void ServletRegistry::Register(std::string path, std::shared_ptr<web::Servlet> servlet) {
  servlets_[std::move(path)] = std::move(servlet);
}

std::shared_ptr<web::Servlet> ServletRegistry::Find(std::string_view path) const {
  // With several servlets an empty path falls through to the exact lookup.
  if (path.empty() && servlets_.size() == 1) return servlets_.begin()->second;
  auto it = servlets_.find(path);
  return it == servlets_.end() ? nullptr : it->second;
}

asio::awaitable<Error> ServletRegistry::Init(ServerCtxPtr ctx) {
  for (auto& [_, s] : servlets_) {
    // Servlets after the failing one are not called; those before it stay initialised, as nothing
    // is rolled back here.
    if (Error err = co_await s->Init(ctx)) co_return err;
  }
  co_return Error{};
}

asio::awaitable<Error> ServletRegistry::OnStart(ServerCtxPtr ctx) {
  for (auto& [_, s] : servlets_) {
    if (Error err = co_await s->OnStart(ctx)) co_return err;
  }
  co_return Error{};
}

asio::awaitable<void> ServletRegistry::OnStop(ServerCtxPtr ctx) {
  for (auto& [_, s] : servlets_) co_await s->OnStop(ctx);
}

asio::awaitable<void> ServletRegistry::Destroy(ServerCtxPtr ctx) {
  for (auto& [_, s] : servlets_) co_await s->Destroy(ctx);
}

}  // namespace qf::server::socket::web
