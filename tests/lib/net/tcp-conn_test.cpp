#include "lib/net/tcp-conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "lib/net/run.hpp"

namespace qf::net {
namespace {

using qf::testing::Await;

struct Pair {
  std::unique_ptr<TcpConn> a, b;
};

Pair makePair(asio::io_context& ctx) {
  asio::local::stream_protocol::socket s1(ctx), s2(ctx);
  asio::local::connect_pair(s1, s2);
  TcpConn::Socket g1(ctx, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), s1.release());
  TcpConn::Socket g2(ctx, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), s2.release());
  return {NewTcpConn(std::move(g1), "pre"), NewTcpConn(std::move(g2))};
}

// Starts a read of up to `n` bytes into `b` in the background; `out` gets its
// result when it completes.
void spawnRead(asio::io_context& ctx, TcpConn& c, char* b, std::size_t n, std::optional<Result<std::size_t>>& out) {
  asio::co_spawn(
      ctx, [](TcpConn& c, char* b, std::size_t n, std::optional<Result<std::size_t>>& out) -> asio::awaitable<void> {
        out.emplace(co_await c.ReadSome(asio::buffer(b, n)));
      }(c, b, n, out),
      asio::detached);
}

TEST(TcpConn, PrefetchedBytesComeFirstThenTheSocket) {
  asio::io_context ctx;
  auto p = makePair(ctx);
  const std::string msg = "-after";
  const asio::const_buffer buf = asio::buffer(msg);
  ASSERT_TRUE(Await(ctx, p.b->Write({&buf, 1})).Ok());
  auto readN = [](TcpConn& c, std::size_t n) -> asio::awaitable<std::string> {
    std::string out;
    char tmp[16];
    while (out.size() < n) {
      auto r = co_await c.ReadSome(asio::buffer(tmp));
      if (!r) break;
      out.append(tmp, *r);
    }
    co_return out;
  };
  EXPECT_EQ(Await(ctx, readN(*p.a, 9)), "pre-after");
}

TEST(TcpConn, ReadDeadlineEndsAPendingReadAndLeavesWritesAlone) {
  asio::io_context ctx;
  auto p = makePair(ctx);
  char buf[8];
  std::optional<Result<std::size_t>> res;
  // Drain the prefetched bytes first so the next read really waits.
  ASSERT_TRUE(Await(ctx, p.a->ReadSome(asio::buffer(buf))));
  spawnRead(ctx, *p.a, buf, 8, res);
  ctx.restart();
  ctx.poll();
  ASSERT_FALSE(res);
  p.a->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
  ctx.run();
  ASSERT_TRUE(res && !*res);
  ASSERT_TRUE(res->error().Is<NetError>());
  EXPECT_TRUE(res->error().As<NetError>()->Timeout());

  // The write direction is untouched, and a later read before a passed
  // deadline fails at once.
  const std::string msg = "w";
  const asio::const_buffer wb = asio::buffer(msg);
  EXPECT_TRUE(Await(ctx, p.a->Write({&wb, 1})).Ok());
  auto again = Await(ctx, p.a->ReadSome(asio::buffer(buf)));
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().As<NetError>()->Timeout());
  p.a->SetReadDeadline(kNoDeadline);
  ASSERT_TRUE(Await(ctx, p.b->Write({&wb, 1})).Ok());
  again = Await(ctx, p.a->ReadSome(asio::buffer(buf)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 1u);
}

TEST(TcpConn, CloseEndsAPendingReadAndLaterOperations) {
  asio::io_context ctx;
  auto p = makePair(ctx);
  char buf[8];
  ASSERT_TRUE(Await(ctx, p.a->ReadSome(asio::buffer(buf))));
  std::optional<Result<std::size_t>> res;
  spawnRead(ctx, *p.a, buf, 8, res);
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(p.a->Close().Ok());
  ctx.run();
  ASSERT_TRUE(res && !*res);
  EXPECT_FALSE(res->error().As<NetError>()->Timeout());
  // The peer sees the end of the stream.
  auto end = Await(ctx, p.b->ReadSome(asio::buffer(buf)));
  ASSERT_FALSE(end);
  EXPECT_TRUE(end.error() == ErrEOF) << end.error().Message();
}

}  // namespace
}  // namespace qf::net

namespace qf::net {
namespace {

TEST(TcpConn, TcpAddressesAreKeptAfterClose) {
  asio::io_context ctx;
  asio::ip::tcp::acceptor acc(ctx, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  asio::ip::tcp::socket client(ctx);
  client.connect(acc.local_endpoint());
  asio::ip::tcp::socket server = acc.accept();
  const auto port = client.local_endpoint().port();
  auto conn = NewTcpConn(TcpConn::Socket(std::move(server)));
  EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(conn->LocalAddr(), "127.0.0.1:" + std::to_string(acc.local_endpoint().port()));
  EXPECT_FALSE(conn->Close());
  EXPECT_EQ(conn->RemoteAddr(), "127.0.0.1:" + std::to_string(port));
}

}  // namespace
}  // namespace qf::net

namespace qf::net {
namespace {

TEST(TcpConn, WriteDeadlineEndsAWriteStuckOnAFullSocket) {
  asio::io_context ctx;
  auto p = makePair(ctx);
  // Nobody reads b, so a large write fills the socket buffers and waits.
  const std::string big(8 * 1024 * 1024, 'x');
  const asio::const_buffer buf = asio::buffer(big);
  std::optional<Error> res;
  asio::co_spawn(
      ctx, [](TcpConn& c, asio::const_buffer b, std::optional<Error>& out) -> asio::awaitable<void> {
        out = co_await c.Write({&b, 1});
      }(*p.a, buf, res),
      asio::detached);
  ctx.restart();
  ctx.poll();
  ASSERT_FALSE(res);
  p.a->SetWriteDeadline(Clock::now() + std::chrono::milliseconds(20));
  ctx.run();
  ASSERT_TRUE(res);
  ASSERT_TRUE(res->Is<NetError>()) << res->Message();
  EXPECT_TRUE(res->As<NetError>()->Timeout());
  // A passed deadline fails the next write at once, before any byte.
  Error later;
  EXPECT_EQ(p.a->TryWrite({&buf, 1}, later), 0u);
  ASSERT_TRUE(later.Is<NetError>());
  EXPECT_TRUE(later.As<NetError>()->Timeout());
}

}  // namespace
}  // namespace qf::net

namespace qf::net {
namespace {

TEST(TcpConn, ADeadlineMovedWhileAReadWaitsIsTheOneThatCounts) {
  asio::io_context ctx;
  auto p = makePair(ctx);
  char buf[8];
  ASSERT_TRUE(Await(ctx, p.a->ReadSome(asio::buffer(buf))));  // the prefetched bytes
  std::optional<Result<std::size_t>> res;
  p.a->SetReadDeadline(Clock::now() + std::chrono::milliseconds(30));
  spawnRead(ctx, *p.a, buf, 8, res);
  ctx.restart();
  ctx.poll();
  p.a->SetReadDeadline(Clock::now() + std::chrono::hours(1));
  // Data after the first deadline would have passed still arrives.
  asio::steady_timer later(ctx, std::chrono::milliseconds(80));
  later.async_wait([&](const boost::system::error_code&) {
    static const std::string msg = "late";
    const asio::const_buffer wb = asio::buffer(msg);
    Error err;
    p.b->TryWrite({&wb, 1}, err);
  });
  while (!res) ctx.run_one();
  ASSERT_TRUE(*res) << res->error().Message();
  EXPECT_EQ(std::string(buf, **res), "late");
}

// Bytes whose arrival the loop already saw (a read took part of them) must
// still make the wait return.
TEST(TcpConn, WaitReadableSeesBytesThatArrivedBeforeIt) {
  asio::io_context ctx;
  auto p = makePair(ctx);
  char buf[8];
  ASSERT_TRUE(Await(ctx, p.a->ReadSome(asio::buffer(buf))));  // the prefetched bytes
  std::optional<Result<std::size_t>> first;
  spawnRead(ctx, *p.a, buf, 1, first);
  ctx.restart();
  ctx.poll();
  ASSERT_FALSE(first);
  const std::string msg = "xy";
  const asio::const_buffer wb = asio::buffer(msg);
  ASSERT_TRUE(Await(ctx, p.b->Write({&wb, 1})).Ok());
  while (!first) ctx.run_one();
  ASSERT_TRUE(*first);
  // "y" is left, its arrival already seen by the loop: the wait ends at once.
  std::optional<Error> waited;
  asio::co_spawn(
      ctx, [](TcpConn& c, std::optional<Error>& out) -> asio::awaitable<void> { out.emplace(co_await c.WaitReadable()); }(
               *p.a, waited),
      asio::detached);
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Ok());
  Error err;
  EXPECT_EQ(p.a->TryRead(asio::buffer(buf), err), 1u);
  EXPECT_TRUE(err.Ok());
  EXPECT_EQ(buf[0], 'y');
}

TEST(TcpConn, TryReadAndWaitReadableBetweenBytesDeadlineAndEnd) {
  asio::io_context ctx;
  auto p = makePair(ctx);
  char buf[8];
  Error err;
  // Prefetched bytes are ready at once but left to ReadSome.
  EXPECT_TRUE(Await(ctx, p.a->WaitReadable()).Ok());
  EXPECT_EQ(p.a->TryRead(asio::buffer(buf), err), 0u);
  ASSERT_TRUE(Await(ctx, p.a->ReadSome(asio::buffer(buf))));
  // Nothing yet: no bytes, no error; the wait ends at the deadline.
  EXPECT_EQ(p.a->TryRead(asio::buffer(buf), err), 0u);
  EXPECT_TRUE(err.Ok());
  p.a->SetReadDeadline(Clock::now() + std::chrono::milliseconds(30));
  Error e = Await(ctx, p.a->WaitReadable());
  ASSERT_FALSE(e.Ok());
  EXPECT_TRUE(e.Is<NetError>() && e.As<NetError>()->Timeout()) << e.Message();
  p.a->SetReadDeadline(kNoDeadline);
  // A wait in progress wakes when bytes come.
  std::optional<Error> waited;
  asio::co_spawn(
      ctx, [](TcpConn& c, std::optional<Error>& out) -> asio::awaitable<void> { out.emplace(co_await c.WaitReadable()); }(
               *p.a, waited),
      asio::detached);
  ctx.restart();
  ctx.poll();
  EXPECT_FALSE(waited);
  const std::string msg = "ab";
  const asio::const_buffer wb = asio::buffer(msg);
  ASSERT_TRUE(Await(ctx, p.b->Write({&wb, 1})).Ok());
  while (!waited) ctx.run_one();
  EXPECT_TRUE(waited->Ok());
  EXPECT_EQ(p.a->TryRead(asio::buffer(buf), err), 2u);
  // The end of the stream makes the wait return; the read reports it.
  EXPECT_FALSE(p.b->Close());
  EXPECT_TRUE(Await(ctx, p.a->WaitReadable()).Ok());
  EXPECT_EQ(p.a->TryRead(asio::buffer(buf), err), 0u);
  EXPECT_EQ(err, ErrEOF);
  // Closed: both fail.
  EXPECT_FALSE(p.a->Close());
  EXPECT_FALSE(Await(ctx, p.a->WaitReadable()).Ok());
}


}  // namespace
}  // namespace qf::net

namespace qf::net {
namespace {

// Deadlines moved while a read waits: one pushed later is still enforced
// (the queued timer wait re-arms for it), one brought earlier counts at once.
TEST(TcpConn, AMovedDeadlineIsEnforcedInEitherDirection) {
  struct Case {
    const char* name;
    std::vector<std::chrono::milliseconds> moves;  // from now, in order, the read pending
  };
  const std::vector<Case> cases = {
      {"pushed later twice", {std::chrono::milliseconds(5), std::chrono::milliseconds(20),
                              std::chrono::milliseconds(40)}},
      {"brought earlier", {std::chrono::hours(1), std::chrono::milliseconds(10)}},
      {"later, cleared, set again", {std::chrono::milliseconds(5), std::chrono::hours(1), std::chrono::milliseconds(0),
                                     std::chrono::milliseconds(15)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto p = makePair(ctx);
    char buf[8];
    ASSERT_TRUE(Await(ctx, p.a->ReadSome(asio::buffer(buf))));  // the prefetched bytes
    std::optional<Result<std::size_t>> res;
    spawnRead(ctx, *p.a, buf, 8, res);
    ctx.restart();
    ctx.poll();
    for (auto m : c.moves) {
      // 0 clears the deadline.
      p.a->SetReadDeadline(m.count() == 0 ? kNoDeadline : Clock::now() + m);
      ctx.poll();
    }
    ctx.run_for(std::chrono::seconds(10));
    ASSERT_TRUE(res) << "the read is still waiting";
    ASSERT_FALSE(*res);
    ASSERT_TRUE(res->error().Is<NetError>()) << res->error().Message();
    EXPECT_TRUE(res->error().As<NetError>()->Timeout());
  }
}

}  // namespace
}  // namespace qf::net
