#include "lib/server/socket/web/handshake-bound.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "lib/metrics/metrics.hpp"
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

  struct Options {
    std::chrono::milliseconds requestTimeout = 300ms;
    int perAddress = 0;
    int concurrency = 0;
  };
  explicit Storm(std::chrono::milliseconds requestTimeout = 300ms) : Storm(Options{.requestTimeout = requestTimeout}) {}
  explicit Storm(Options o) {
    HttpServerSettings s;
    s.name = "storm";
    s.handshakesPerLoop = kBound;
    s.requestTimeout = o.requestTimeout;
    s.handshakesPerAddress = o.perAddress;
    s.concurrency = o.concurrency;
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

asio::awaitable<void> sendByte(Client& c) {
  co_await asio::async_write(c.Socket(), asio::buffer("G", 1), asio::use_awaitable);
}

// Reads until the server closes; true at a close without any bytes.
asio::awaitable<bool> closedWithoutAnswer(Client& c) {
  std::array<char, 64> buf;
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await c.Socket().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec) co_return total == 0 && (ec == asio::error::eof || ec == asio::error::connection_reset);
  }
}

const std::string kRequest = "GET /x HTTP/1.1\r\nHost: test\r\nConnection: close\r\n\r\n";

TEST(HandshakeBound, SourceKeysCountAnAddressOrAnIPv6Slash64) {
  using asio::ip::make_address;
  auto key = [](const char* a) {
    const asio::ip::tcp::endpoint ep(make_address(a), 1);
    return SourceKey(asio::generic::stream_protocol::endpoint(ep.data(), ep.size()));
  };
  struct Case {
    const char *a, *b;
    bool same;
  } cases[] = {
      {"127.0.0.2", "127.0.0.2", true},
      {"127.0.0.2", "127.0.0.3", false},
      {"127.0.0.2", "::ffff:127.0.0.2", true},  // IPv4 mapped into IPv6 is the IPv4 address
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff::9", true},  // one /64
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(key(c.a).empty()) << c.a;
    EXPECT_EQ(key(c.a) == key(c.b), c.same) << c.a << " " << c.b;
  }
  const asio::local::stream_protocol::endpoint local("/tmp/qf-test.sock");
  EXPECT_EQ(SourceKey(asio::generic::stream_protocol::endpoint(local.data(), local.size())), "");
}

// Beyond its bound an address's next connection is closed at once, without
// an answer; another address is served all along, and the address is served
// again once one of its connections has gone.
TEST(HandshakeBound, OneAddressHoldsNoMoreThanItsBound) {
  Storm s(Storm::Options{.requestTimeout = 60s, .perAddress = 2});
  RunLoop(s.ctx, [](Storm& s) -> asio::awaitable<void> {
    co_await s.Start();
    const std::string addr = s.listener->Addr();
    const auto refusedBefore = metrics::Sum()[metrics::Counter::HandshakesRefusedPerAddress];
    std::vector<std::unique_ptr<Client>> held;
    held.push_back(co_await Client::Dial(addr, "127.0.0.2"));  // silent
    held.push_back(co_await Client::Dial(addr, "127.0.0.2"));
    co_await sendByte(*held.back());                           // stalled
    auto third = co_await Client::Dial(addr, "127.0.0.2");
    EXPECT_TRUE(co_await closedWithoutAnswer(*third));
    EXPECT_GE(metrics::Sum()[metrics::Counter::HandshakesRefusedPerAddress], refusedBefore + 1);

    auto other = co_await Client::Dial(addr, "127.0.0.3");
    EXPECT_EQ((co_await other->Send(kRequest)).status, 200);

    held.front().reset();
    // Served once the server has seen the close.
    bool served = false;
    for (int i = 0; i < 200 && !served; ++i) {
      auto again = co_await Client::Dial(addr, "127.0.0.2");
      served = (co_await again->Send(kRequest)).status == 200;
      if (!served) co_await Sleep(10ms);
    }
    EXPECT_TRUE(served);
    EXPECT_FALSE(s.listener->Close());
  }(s));
}

// The request time-out counts from the accept: a connection that stayed
// silent before it stalled is closed before one accepted after it that
// stalled at once.
TEST(HandshakeBound, TheTimeOutCountsFromTheAccept) {
  Storm s(Storm::Options{.requestTimeout = 600ms});
  RunLoop(s.ctx, [](Storm& s) -> asio::awaitable<void> {
    co_await s.Start();
    const std::string addr = s.listener->Addr();
    auto order = std::make_shared<std::vector<std::string>>();
    auto watch = [](std::unique_ptr<Client> c, std::string name,
                    std::shared_ptr<std::vector<std::string>> order) -> asio::awaitable<void> {
      co_await closedWithoutAnswer(*c);
      order->push_back(name);
    };
    auto early = co_await Client::Dial(addr);
    co_await Sleep(180ms);
    auto late = co_await Client::Dial(addr);
    co_await sendByte(*late);
    asio::co_spawn(s.ctx, watch(std::move(late), "accepted later", order), asio::detached);
    co_await Sleep(180ms);
    co_await sendByte(*early);
    asio::co_spawn(s.ctx, watch(std::move(early), "accepted first", order), asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return order->size() == 2; }, 20s));
    EXPECT_EQ(*order, (std::vector<std::string>{"accepted first", "accepted later"}));
    EXPECT_FALSE(s.listener->Close());
  }(s));
}

// At the connection limit a new connection takes the place of the one that
// has waited longest for its request head; the others stay and are served.
TEST(HandshakeBound, AtTheConnectionLimitTheLongestWaitingGoes) {
  Storm s(Storm::Options{.requestTimeout = 60s, .concurrency = 2});
  RunLoop(s.ctx, [](Storm& s) -> asio::awaitable<void> {
    co_await s.Start();
    const std::string addr = s.listener->Addr();
    auto oldest = co_await Client::Dial(addr);
    co_await sendByte(*oldest);
    co_await Sleep(50ms);
    auto second = co_await Client::Dial(addr);
    co_await sendByte(*second);
    co_await Sleep(50ms);
    auto asking = co_await Client::Dial(addr);
    EXPECT_EQ((co_await asking->Send(kRequest)).status, 200);
    EXPECT_TRUE(co_await closedWithoutAnswer(*oldest));
    EXPECT_EQ((co_await second->Send(kRequest.substr(1))).status, 200);
    EXPECT_FALSE(s.listener->Close());
  }(s));
}

}  // namespace
}  // namespace qf::server::socket::web
