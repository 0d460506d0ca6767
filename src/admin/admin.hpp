#pragma once
// The admin listener: a second HTTP listener for operators, served by the
// web server's HTTP code on the member server's loops. It answers
// GET /metrics (Prometheus text), /healthz (the process is alive: starting,
// serving or stopping, but not after a failed start) and /readyz (whether a
// load balancer should send members here); it never upgrades a connection
// to WebSocket.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "admin/metrics.hpp"
#include "lib/asio/asio.hpp"
#include "lib/server/listener.hpp"
#include "lib/server/socket/server-readwriter.hpp"
#include "lib/server/socket/web/http-server.hpp"
#include "lib/server/socket/web/loops.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::app::admin {

struct Verdict {
  bool ready = false;
  std::string reason;  // one short line: "ready", or why not
};

// Ready only while the process is not shutting down, the member listener is
// open, the push subscriber is connected with its channel subscribed, and
// the central API channel is configured and not failing.
Verdict Readiness(const Probes& probes, bool shuttingDown);

class AdminServer {
 public:
  // Listens on `address` ("host:port", TCP) and serves on `loops`, which
  // must outlive the server.
  static Result<std::unique_ptr<AdminServer>> Start(std::string_view address, server::socket::web::Loops& loops,
                                                    Probes probes);
  ~AdminServer();
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  // The bound address ("127.0.0.1:9090").
  const std::string& Addr() const { return addr_; }

  // /readyz answers 503 from now on, while the members are still served.
  void BeginShutdown() { shuttingDown_.store(true); }

  // /healthz answers 503 with the error from now on: the member server's
  // start failed (its listener could not open, or a step after it failed),
  // and nothing will serve members until the process is restarted.
  void StartFailed(const Error& err);

  // Stops listening and waits until the accept loop has ended.
  asio::awaitable<void> Close();

 private:
  AdminServer(Probes probes, server::socket::web::Loops& loops);
  asio::awaitable<void> handle(server::socket::web::RequestCtx& r);

  // The line /healthz answers with: empty while healthy.
  std::string unhealthy();

  Probes probes_;
  std::atomic<bool> shuttingDown_{false};
  std::mutex mu_;            // startFailure_
  std::string startFailure_;
  std::string addr_;
  server::StreamListenerPtr listener_;
  std::unique_ptr<server::socket::web::HttpServer> http_;
  std::shared_ptr<server::socket::WaitGroup> serving_ = std::make_shared<server::socket::WaitGroup>();
};

}  // namespace qf::app::admin
