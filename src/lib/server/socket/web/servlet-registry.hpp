#pragma once
// The servlets of a web server by request path, and the fan-out of the
// server's lifecycle hooks to them.
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "lib/asio/asio.hpp"
#include "lib/server/lifecycle.hpp"
#include "lib/server/server-context.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

class Servlet;

class ServletRegistry final : public server::Lifecycle {
 public:
  // Replaces a servlet stored under the same path. Before the server starts
  // only: the registry has no lock.
  void Register(std::string path, std::shared_ptr<web::Servlet> servlet);

  // The servlet registered under exactly `path` (letter case and a trailing
  // "/" count); with an empty path, the only servlet when there is just one.
  // Null when there is none.
  std::shared_ptr<web::Servlet> Find(std::string_view path) const;

  // Each servlet's hook, in no particular order; Init and OnStart stop at
  // the first error and return it.
  asio::awaitable<Error> Init(ServerCtxPtr ctx) override;
  asio::awaitable<Error> OnStart(ServerCtxPtr ctx) override;
  asio::awaitable<void> OnStop(ServerCtxPtr ctx) override;
  asio::awaitable<void> Destroy(ServerCtxPtr ctx) override;

 private:
  std::map<std::string, std::shared_ptr<web::Servlet>, std::less<>> servlets_;
};

}  // namespace qf::server::socket::web
