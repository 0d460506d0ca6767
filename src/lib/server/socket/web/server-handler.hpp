#pragma once
// The web level of the settings-and-hooks object: the socket level plus the
// servlets by request path, the fan-out of the lifecycle hooks to them, the
// error response and the origin check; and ServerHandler, the interface the
// web server drives the whole object through.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "lib/asio/asio.hpp"
#include "lib/configuration/fields.hpp"
#include "lib/server/connection-handler.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/socket/server-handler.hpp"
#include "lib/server/socket/web/http-server.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

class Servlet;

class ServerHandler {
 public:
  virtual ~ServerHandler() = default;

  virtual bool CheckOrigin(RequestCtx& r) = 0;
  virtual asio::awaitable<void> Destroy(ServerCtxPtr ctx) = 0;
  virtual std::int64_t GetConcurrency() const = 0;
  virtual std::chrono::nanoseconds GetHandshakeTimeout() const = 0;
  virtual std::chrono::nanoseconds GetKeepAlive() const = 0;
  virtual std::int64_t GetMaxMessageSize() const = 0;
  virtual std::string GetName() const = 0;
  virtual std::chrono::nanoseconds GetPingPeriod() const = 0;
  virtual std::chrono::nanoseconds GetPingTimeout() const = 0;
  virtual std::chrono::nanoseconds GetPongTimeout() const = 0;
  virtual std::int64_t GetReadBufferSize() const = 0;
  virtual std::chrono::nanoseconds GetReadTimeout() const = 0;
  virtual TLSConfigPtr GetTLSConfig() const = 0;
  virtual std::int64_t GetWriteBufferSize() const = 0;
  virtual std::chrono::nanoseconds GetWriteTimeout() const = 0;
  virtual asio::awaitable<Error> Init(ServerCtxPtr ctx) = 0;
  virtual bool IsEnableCompression() const = 0;
  virtual std::int64_t GetMaxQueuedBytes() const = 0;
  virtual Result<StreamListenerPtr> Listener(const ServerCtxPtr& ctx, asio::any_io_executor ex) const = 0;
  virtual void OnError(ServerCtxPtr ctx, RequestCtx& r, int status, const Error& err) = 0;
  virtual asio::awaitable<Error> OnStart(ServerCtxPtr ctx) = 0;
  virtual asio::awaitable<void> OnStop(ServerCtxPtr ctx) = 0;
  virtual void RegisterServlet(std::string path, std::shared_ptr<web::Servlet> servlet) = 0;
  virtual ServerCtxPtr ServerCtx() const = 0;
  virtual std::shared_ptr<web::Servlet> Servlet(ServerCtxPtr ctx, RequestCtx& r) = 0;
  virtual Error Validate() = 0;
};

class ServerHandlers : public socket::ServerHandlers, public ServerHandler {
 public:
  // Every origin is accepted.
  bool CheckOrigin(RequestCtx& r) override;
  // Each servlet's hook; no particular order.
  asio::awaitable<void> Destroy(ServerCtxPtr ctx) override;
  asio::awaitable<Error> Init(ServerCtxPtr ctx) override;
  asio::awaitable<Error> OnStart(ServerCtxPtr ctx) override;
  asio::awaitable<void> OnStop(ServerCtxPtr ctx) override;
  // Replaces the response with a plain-text error response for `status`;
  // `err` is neither logged nor sent.
  void OnError(ServerCtxPtr ctx, RequestCtx& r, int status, const Error& err) override;
  // Replaces a servlet stored under the same path. Before the server starts
  // only: the registry has no lock.
  void RegisterServlet(std::string path, std::shared_ptr<web::Servlet> servlet) override;
  // The servlet registered under exactly the request's path; with an empty
  // path, the only servlet when there is just one.
  std::shared_ptr<web::Servlet> Servlet(ServerCtxPtr ctx, RequestCtx& r) override;
  Error Validate() override { return socket::ServerHandlers::Validate(); }

  // What the lower levels answer.
  std::int64_t GetConcurrency() const override { return socket::ServerHandlers::GetConcurrency(); }
  std::chrono::nanoseconds GetHandshakeTimeout() const override {
    return socket::ServerHandlers::GetHandshakeTimeout();
  }
  std::chrono::nanoseconds GetKeepAlive() const override { return socket::ServerHandlers::GetKeepAlive(); }
  std::int64_t GetMaxMessageSize() const override { return socket::ServerHandlers::GetMaxMessageSize(); }
  std::string GetName() const override { return socket::ServerHandlers::GetName(); }
  std::chrono::nanoseconds GetPingPeriod() const override { return socket::ServerHandlers::GetPingPeriod(); }
  std::chrono::nanoseconds GetPingTimeout() const override { return socket::ServerHandlers::GetPingTimeout(); }
  std::chrono::nanoseconds GetPongTimeout() const override { return socket::ServerHandlers::GetPongTimeout(); }
  std::int64_t GetReadBufferSize() const override { return socket::ServerHandlers::GetReadBufferSize(); }
  std::chrono::nanoseconds GetReadTimeout() const override { return socket::ServerHandlers::GetReadTimeout(); }
  TLSConfigPtr GetTLSConfig() const override { return socket::ServerHandlers::GetTLSConfig(); }
  std::int64_t GetWriteBufferSize() const override { return socket::ServerHandlers::GetWriteBufferSize(); }
  std::chrono::nanoseconds GetWriteTimeout() const override { return socket::ServerHandlers::GetWriteTimeout(); }
  bool IsEnableCompression() const override { return socket::ServerHandlers::IsEnableCompression(); }
  std::int64_t GetMaxQueuedBytes() const override { return socket::ServerHandlers::GetMaxQueuedBytes(); }
  Result<StreamListenerPtr> Listener(const ServerCtxPtr& ctx, asio::any_io_executor ex) const override {
    return socket::ServerHandlers::Listener(ctx, std::move(ex));
  }
  ServerCtxPtr ServerCtx() const override { return socket::ServerHandlers::ServerCtx(); }

 protected:
  // Request path (compared exactly) to servlet; never read from the
  // configuration file.
  std::map<std::string, std::shared_ptr<web::Servlet>> servlets;
};

// Field table for the configuration loader: the socket level as an embedded
// level; the servlets are not configuration.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::server::socket::web
