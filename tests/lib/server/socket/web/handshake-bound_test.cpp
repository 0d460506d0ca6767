#include "lib/server/socket/web/handshake-bound.hpp"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include "lib/net/run.hpp"
#include "lib/server/listener.hpp"
#include "lib/server/socket/web/client.hpp"
#include "lib/server/socket/web/http-server.hpp"
#include "lib/server/socket/web/loops.hpp"

namespace qf::server::socket::web {
namespace {

using namespace std::chrono_literals;
using qf::testing::Eventually;
using qf::testing::RunLoop;
using qf::testing::Sleep;
using testing::Client;
using testing::Reply;

constexpr int kBound = 3;

// An HTTP server on two loops whose handler stays busy for a while, so that
// the handshakes of a storm overlap, and counts how many run at once.
struct Storm {
  Loops loops{2};  // outlives the test's loop, whose pending accept holds a socket of theirs
  asio::io_context ctx;
  std::atomic<int> busy{0}, most{0}, served{0};
  std::unique_ptr<HttpServer> http;
  StreamListenerPtr listener;

  explicit Storm(std::chrono::milliseconds requestTimeout = 300ms) {
    HttpServerSettings s;
    s.name = "storm";
    s.handshakesPerLoop = kBound;
    s.requestTimeout = requestTimeout;
    s.handler = [this](RequestCtx& r) -> asio::awaitable<void> {
      const int now = ++busy;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      co_await Sleep(20ms);
      --busy;
      ++served;
      r.Response().body() = "ok";
    };
    http = std::make_unique<HttpServer>(std::move(s), loops);
  }
  asio::awaitable<void> Start() {
    auto l = Listen("tcp", "127.0.0.1:0", ctx.get_executor());
    if (!l) {
      ADD_FAILURE() << l.error().Message();
      co_return;
    }
    listener = std::move(*l);
    asio::co_spawn(ctx, http->Serve(*listener), asio::detached);
    co_return;
  }
};

asio::awaitable<void> request(std::shared_ptr<Client> c, std::shared_ptr<std::vector<Reply>> out) {
  out->push_back(co_await c->Send("GET /x HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n"));
}

// Ten times the bound of both loops dialled at once: every request is
// answered, and no loop ever ran more than its bound of handshakes, even with
// silent clients connected before the storm (they hold no place).
TEST(HandshakeBound, StormLargerThanTheBoundIsServedCompletely) {
  Storm s;
  RunLoop(s.ctx, [](Storm& s) -> asio::awaitable<void> {
    co_await s.Start();
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 2 * kBound; ++i) silent.push_back(co_await Client::Dial(s.listener->Addr()));
    co_await Sleep(50ms);

    constexpr int kStorm = 20 * kBound;
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < kStorm; ++i) clients.push_back(co_await Client::Dial(s.listener->Addr()));
    auto replies = std::make_shared<std::vector<Reply>>();
    for (auto& c : clients) asio::co_spawn(s.ctx, request(c, replies), asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return replies->size() == kStorm; }, 20s));
    for (const Reply& r : *replies) {
      EXPECT_EQ(r.status, 200) << r.ec.message();
      EXPECT_EQ(r.res.body(), "ok");
    }
    EXPECT_EQ(s.served.load(), kStorm);
    EXPECT_LE(s.most.load(), 2 * kBound);
    EXPECT_GT(s.most.load(), 1);  // the handshakes did overlap

    // The silent clients are closed once the request time-out has passed.
    for (auto& c : silent) {
      std::array<char, 16> buf;
      auto [ec, n] = co_await c->Socket().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
    }
    EXPECT_FALSE(s.listener->Close());
  }(s));
}

// Clients that send the first byte of a request and stall take every place
// of both loops, with a request time-out far away: a request after them is
// answered all the same, once their places have turned slow, while they are
// still open.
TEST(HandshakeBound, StalledRequestsDoNotShutTheDoor) {
  Storm s(60s);
  RunLoop(s.ctx, [](Storm& s) -> asio::awaitable<void> {
    co_await s.Start();
    std::vector<std::unique_ptr<Client>> stalled;
    for (int i = 0; i < 4 * kBound; ++i) {
      stalled.push_back(co_await Client::Dial(s.listener->Addr()));
      co_await asio::async_write(stalled.back()->Socket(), asio::buffer("G", 1), asio::use_awaitable);
    }
    co_await Sleep(100ms);  // their first bytes have arrived: the places are taken
    auto replies = std::make_shared<std::vector<Reply>>();
    asio::co_spawn(s.ctx, request(co_await Client::Dial(s.listener->Addr()), replies), asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return replies->size() == 1; }, 20s));
    if (replies->size() == 1) {
      EXPECT_EQ(replies->front().status, 200);
    }
    // Still waiting for the rest of their requests: nobody closed them.
    for (auto& c : stalled) EXPECT_TRUE(c->Socket().is_open());
    EXPECT_FALSE(s.listener->Close());
  }(s));
}

}  // namespace
}  // namespace qf::server::socket::web
