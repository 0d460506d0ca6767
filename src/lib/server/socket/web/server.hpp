#pragma once
// The web server: a WebSocket endpoint on top of the HTTP server, driven by
// its settings, its servlets, its lifecycle hooks and the hooks of
// ServerHooks. Starting it validates the settings, makes the server context,
// builds the HTTP server and the upgrader, runs Init, opens the listener,
// runs OnStart and serves until Shutdown. Each request passes the connection limit, is routed
// to a servlet by path, passes the servlet's handshake and the upgrade, and
// the connection is then served by the connection service.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/asio/asio.hpp"
#include "lib/net/net-conn.hpp"
#include "lib/server/listener.hpp"
#include "lib/server/lifecycle.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/socket/server-readwriter.hpp"
#include "lib/server/socket/web/http-server.hpp"
#include "lib/server/socket/web/loops.hpp"
#include "lib/server/socket/web/web-settings.hpp"
#include "lib/server/socket/web/server-hooks.hpp"
#include "lib/server/socket/web/servlet-registry.hpp"
#include "lib/server/socket/web/upgrade.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

// Shutdown gave up waiting at its deadline.
extern const Error ErrDeadlineExceeded;

class Server {
 public:
  // `loops`: worker event loops to serve connections on (<= 0: one per core
  // the process may run on).
  explicit Server(int loops = 0);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set these before the start; once started, they are only read.
  // The settings; the start fills in their defaults here.
  ServerHandlers Settings;
  // Request path to servlet.
  ServletRegistry Registry;
  // The lifecycle hooks of the start and the stop; without them, those of
  // the servlets (Registry).
  std::shared_ptr<server::Lifecycle> Lifecycle;
  ServerHooks Hooks;

  // Starts and serves; returns when serving has ended, with the reason.
  asio::awaitable<Error> ListenAndServe();

  // Stops a running server and waits until every connection has been torn
  // down and Destroy has run. At `deadline` (net::kNoDeadline: none) the
  // raw connections still open are closed, their teardown awaited, Destroy
  // run, and ErrDeadlineExceeded returned.
  asio::awaitable<Error> Shutdown(net::Deadline deadline = net::kNoDeadline);

  // The connections being served.
  int ConnectionSize() { return srw_.ConnectionSize(); }
  // The listening address once started ("127.0.0.1:43121"), else empty.
  std::string Addr();

  // The worker event loops, made on the first call (or by the start); they
  // live as long as the server. Other listeners of the process may serve on
  // them too.
  Loops& EventLoops();

 private:
  // Counts connections against the limit from the moment their request is
  // admitted until the connection has ended or the request was refused, so
  // that upgrades in progress count too. A slot is released with its last
  // owner.
  class admissions {
   public:
    class slot {
     public:
      explicit slot(std::shared_ptr<std::atomic<std::int64_t>> count) : count_(std::move(count)) {}
      ~slot() { count_->fetch_sub(1); }
      slot(const slot&) = delete;
      slot& operator=(const slot&) = delete;

     private:
      std::shared_ptr<std::atomic<std::int64_t>> count_;
    };
    // A slot, or none when `limit` (> 0) are taken; `taken` is the count seen.
    std::shared_ptr<slot> Admit(std::int64_t limit, std::int64_t& taken);

   private:
    std::shared_ptr<std::atomic<std::int64_t>> count_ = std::make_shared<std::atomic<std::int64_t>>(0);
  };

  server::Lifecycle& lifecycle() { return Lifecycle ? *Lifecycle : Registry; }
  asio::awaitable<Error> handleServer(StreamListenerPtr listener);
  asio::awaitable<void> httpHandler(RequestCtx& r);
  void onError(RequestCtx& r, int status, const Error& err);
  std::string serverMessage(std::string_view text) const;

  int loopCount_;
  std::unique_ptr<Loops> loops_;
  ServerCtxPtr ctx_;
  std::mutex mu_;  // stopChan_, starting_, stopping_, addr_
  std::shared_ptr<ServerStopQueue> stopChan_;
  bool starting_ = false;
  bool stopping_ = false;  // a Shutdown is under way
  std::string addr_;
  std::shared_ptr<WaitGroup> stopWg_ = std::make_shared<WaitGroup>();
  ServerReadWriter srw_;
  admissions admissions_;
  std::unique_ptr<HttpServer> hs_;
  std::shared_ptr<const Upgrader> upgrader_;
};

}  // namespace qf::server::socket::web
