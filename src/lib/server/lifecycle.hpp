#pragma once
// The lifecycle hooks through which a server runs what it serves: Init
// before the listener is opened, OnStart once it is open, OnStop when
// serving ends, Destroy after the last connection has ended. They run on the
// server's starting and stopping tasks, never two at once.
#include "lib/asio/asio.hpp"
#include "lib/server/server-context.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server {

class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // A failing Init stops the start before the listener exists; a failing
  // OnStart stops it after.
  virtual asio::awaitable<Error> Init(ServerCtxPtr ctx) = 0;
  virtual asio::awaitable<Error> OnStart(ServerCtxPtr ctx) = 0;
  virtual asio::awaitable<void> OnStop(ServerCtxPtr ctx) = 0;
  virtual asio::awaitable<void> Destroy(ServerCtxPtr ctx) = 0;
};

}  // namespace qf::server
