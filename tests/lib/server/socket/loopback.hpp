#pragma once
// Helpers for tests over real loopback sockets: a captured process logger,
// a test runner with a watchdog, a connected pair of WebSocket connections,
// settings with every field at hand, and a servlet that records what it
// meets.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "lib/logging/log-capture.hpp"
#include "lib/net/run.hpp"
#include "lib/logging/logging.hpp"
#include "lib/net/tcp-conn.hpp"
#include "lib/server/servlet-context.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/server/socket/gather-conn.hpp"
#include "lib/server/socket/socket-readwrite-settings.hpp"
#include "lib/server/socket/server-readwriter.hpp"

namespace qf::server::socket::testing {

using namespace std::chrono_literals;

using logging::testing::LogCapture;

using qf::testing::Eventually;
using qf::testing::RunLoop;
using qf::testing::Sleep;

// Two raw connections joined over 127.0.0.1.
inline asio::awaitable<std::pair<std::unique_ptr<net::TcpConn>, std::unique_ptr<net::TcpConn>>> TcpPair() {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::tcp::socket client(ex);
  co_await client.async_connect(acc.local_endpoint(), asio::use_awaitable);
  asio::ip::tcp::socket server = co_await acc.async_accept(asio::use_awaitable);
  // As the server's listener does: small frames must not wait for acks.
  client.set_option(asio::ip::tcp::no_delay(true));
  server.set_option(asio::ip::tcp::no_delay(true));
  co_return std::make_pair(net::NewTcpConn(net::TcpConn::Socket(std::move(server))),
                           net::NewTcpConn(net::TcpConn::Socket(std::move(client))));
}

struct ConnPair {
  std::shared_ptr<SocketConn> server, client;
};

// `gather`: the server side's raw connection is a GatherConn, as after an
// upgrade.
inline asio::awaitable<ConnPair> WebSocketPair(bool gather = false) {
  auto [s, c] = co_await TcpPair();
  std::unique_ptr<net::NetConn> raw = std::move(s);
  if (gather) raw = std::make_unique<GatherConn>(std::move(raw));
  co_return ConnPair{NewConn(std::move(raw), true, 0, 0), NewConn(std::move(c), false, 0, 0)};
}

// The socket-level settings with every field set by the test.
class Settings : public ReadWriteHandlers {
 public:
  Settings() {
    Base.MaxMessageSize = 4096;
    PongTimeout = 60s;
    PingTimeout = 10s;
    PingPeriod = 9s;
  }
};

// A servlet that records its hooks and the messages it receives; echoes
// them back when `echo` is set.
template <class Base>
class Recorder : public Base {
 public:
  bool echo = false;
  bool readMessages = true;  // false: never takes a message
  bool endAtOnce = false;    // Handle returns immediately
  bool throwInHandle = false;  // Handle throws instead of returning

  std::vector<std::string> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::vector<std::string> Received() {
    std::lock_guard lk(mu_);
    return received_;
  }
  bool Saw(const std::string& e) {
    auto ev = Events();
    return std::find(ev.begin(), ev.end(), e) != ev.end();
  }
  // The session of the last connection.
  std::shared_ptr<Session> LastSession() {
    std::lock_guard lk(mu_);
    return session_.lock();
  }

  asio::awaitable<void> Destroy(ServerCtxPtr) override {
    record("Destroy");
    co_return;
  }
  asio::awaitable<Error> Init(ServerCtxPtr) override {
    record("Init");
    co_return initErr;
  }
  asio::awaitable<Error> OnStart(ServerCtxPtr) override {
    record("OnStart");
    co_return Error{};
  }
  asio::awaitable<void> OnStop(ServerCtxPtr) override {
    record("OnStop");
    co_return;
  }
  void OnConnect(ServletCtxPtr, std::shared_ptr<Conn>) override { record("OnConnect"); }
  void OnDisconnect(ServletCtxPtr) override { record("OnDisconnect"); }
  ServletCtxPtr ServletCtx(ServerCtxPtr s) override { return NewServletCtx(std::move(s)); }

  asio::awaitable<void> Handle(ServletCtxPtr, std::shared_ptr<Session> session) override {
    {
      std::lock_guard lk(mu_);
      session_ = session;
    }
    record("Handle");
    if (throwInHandle) throw std::runtime_error("servlet failed");
    while (!endAtOnce) {
      if (!readMessages) {
        while (!session->Stopped()) co_await Sleep(5ms);
        break;
      }
      std::optional<std::string> msg = co_await session->Next();
      if (!msg) break;
      {
        std::lock_guard lk(mu_);
        received_.push_back(*msg);
      }
      if (!echo) continue;
      if (!co_await session->Write(*msg)) break;
    }
    record("HandleEnd");
  }

  Error initErr;

 private:
  void record(std::string e) {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  std::mutex mu_;
  std::vector<std::string> events_;
  std::vector<std::string> received_;
  // Not owned: the session dies with its connection (and its loop).
  std::weak_ptr<Session> session_;
};

}  // namespace qf::server::socket::testing
