/*
 * Checks the in-memory connection pair by writing to one end and reading the other on a single
 * io_context. Background coroutines are polled until they can only wait, and an empty optional or
 * string shows they are still pending. The test then writes, closes, or sets a deadline or
 * failure, runs the context again and checks what woke the coroutine. Errors test true on failure,
 * while Results test true on success.
 */
#include "lib/net/memory-conn.hpp"

#include <gtest/gtest.h>

#include "lib/net/run.hpp"

namespace qf::net {
namespace {

using qf::testing::Await;

// Gathers bytes until a read fails and returns what came before. The check is an EXPECT because
// ASSERT expands to a plain return, which a coroutine cannot contain.
asio::awaitable<std::string> readAll(MemoryConn& c) {
  std::string out;
  char buf[64];
  for (;;) {
    auto r = co_await c.ReadSome(asio::buffer(buf));
    if (!r) {
      EXPECT_TRUE(r.error() == ErrEOF) << r.error().Message();
      co_return out;
    }
    out.append(buf, *r);
  }
}

TEST(MemoryConn, BytesCrossInPiecesOfChosenSizesThenEnd) {
  asio::io_context ctx;
  auto [a, b] = NewMemoryPipe(ctx.get_executor());
  // The sizes apply to reads in order: 1, 3 and 2 bytes, the 0 giving no read of its own. With the
  // list used up, the last read takes the remaining 12 - 6 = 6 bytes.
  b->SetReadPieces({1, 0, 3, 2});
  ASSERT_TRUE(a->WriteNow("hello, world").Ok());
  a->CloseWrite();
  std::vector<std::size_t> sizes;
  auto collect = [&]() -> asio::awaitable<void> {
    char buf[64];
    for (;;) {
      auto r = co_await b->ReadSome(asio::buffer(buf));
      if (!r) break;
      sizes.push_back(*r);
    }
  };
  Await(ctx, collect());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{1, 3, 2, 6}));
}

TEST(MemoryConn, PendingReadWakesOnWriteAndOnEnd) {
  asio::io_context ctx;
  auto [a, b] = NewMemoryPipe(ctx.get_executor());
  std::string got;
  // The pipe end and the string are parameters, not captures: the lambda object is gone after this
  // statement, while its coroutine runs on.
  asio::co_spawn(ctx, [](MemoryConn& c, std::string& out) -> asio::awaitable<void> { out = co_await readAll(c); }(*b, got),
                 asio::detached);
  ctx.restart();
  ctx.poll();
  EXPECT_TRUE(got.empty());
  auto writer = [](MemoryConn& c) -> asio::awaitable<void> {
    const std::string part = "abc";
    asio::const_buffer bufs[2] = {asio::buffer(part), asio::buffer(part)};
    EXPECT_TRUE((co_await c.Write(bufs)).Ok());
    c.CloseWrite();
  };
  // Await runs the context until no work is left, so the woken reader has finished too when got is
  // checked.
  Await(ctx, writer(*a));
  EXPECT_EQ(got, "abcabc");
}

TEST(MemoryConn, FailsTheChosenReadAndWriteOnly) {
  asio::io_context ctx;
  auto [a, b] = NewMemoryPipe(ctx.get_executor());
  const Error boom = Error::New("boom");
  // Indexes count from 0, so only the second write fails. It delivers nothing: the two good writes
  // make the "xx" read below.
  a->FailWrite(1, boom);
  const std::string x = "x";
  const asio::const_buffer buf = asio::buffer(x);
  EXPECT_TRUE(Await(ctx, a->Write({&buf, 1})).Ok());
  EXPECT_TRUE(Await(ctx, a->Write({&buf, 1})) == boom);
  EXPECT_TRUE(Await(ctx, a->Write({&buf, 1})).Ok());

  // The failed read consumes nothing, so the next one still gets both bytes.
  b->FailRead(0);
  char c[8];
  auto r = Await(ctx, b->ReadSome(asio::buffer(c)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is<NetError>());
  r = Await(ctx, b->ReadSome(asio::buffer(c)));
  ASSERT_TRUE(r);
  EXPECT_EQ(std::string(c, *r), "xx");
}

TEST(MemoryConn, DeadlineSetWhileReadIsPendingEndsItWithATimeout) {
  asio::io_context ctx;
  auto [a, b] = NewMemoryPipe(ctx.get_executor());
  std::optional<Result<std::size_t>> res;
  char buf[8];
  asio::co_spawn(
      ctx, [](MemoryConn& c, char* p, std::optional<Result<std::size_t>>& out) -> asio::awaitable<void> {
        out.emplace(co_await c.ReadSome(asio::buffer(p, 8)));
      }(*b, buf, res),
      asio::detached);
  ctx.restart();
  ctx.poll();
  ASSERT_FALSE(res);
  // The deadline has already passed, so the waiting read ends without a real delay.
  b->SetReadDeadline(Clock::now() - std::chrono::seconds(1));
  ctx.run();
  ASSERT_TRUE(res);
  ASSERT_FALSE(*res);
  const auto* ne = res->error().As<NetError>();
  ASSERT_NE(ne, nullptr);
  EXPECT_TRUE(ne->Timeout());
  // A cleared deadline lets reads work again.
  b->SetReadDeadline(kNoDeadline);
  EXPECT_FALSE(a->WriteNow("ok"));
  auto again = Await(ctx, b->ReadSome(asio::buffer(buf)));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 2u);
}

TEST(MemoryConn, WritesAfterCloseFailAndThePeerReadsTheEnd) {
  asio::io_context ctx;
  auto [a, b] = NewMemoryPipe(ctx.get_executor());
  EXPECT_FALSE(a->WriteNow("last"));
  EXPECT_FALSE(a->Close());
  EXPECT_TRUE(a->WriteNow("more") == ErrClosedPipe);
  EXPECT_EQ(Await(ctx, readAll(*b)), "last");
}


TEST(MemoryConn, WaitReadableWakesOnBytesEndDeadlineAndADueFailure) {
  asio::io_context ctx;
  auto [a, b] = NewMemoryPipe(ctx.get_executor());
  // Empty means still waiting; a set value holds the outcome, which may be Ok.
  std::optional<Error> waited;
  auto wait = [&] {
    waited.reset();
    asio::co_spawn(
        ctx, [](MemoryConn& c, std::optional<Error>& out) -> asio::awaitable<void> { out.emplace(co_await c.WaitReadable()); }(
                 *b, waited),
        asio::detached);
    ctx.restart();
    ctx.poll();
  };
  wait();
  EXPECT_FALSE(waited);
  ASSERT_TRUE(a->WriteNow("x").Ok());
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Ok());
  EXPECT_EQ(b->Buffered(), 1u);  // nothing consumed
  EXPECT_EQ(b->Reads(), 0);
  // Empties the buffer, so that only the due failure can end the next wait.
  b->TakeReceived();

  // A read due to fail is ready at once, so the failure is not held back.
  b->FailRead(0);
  wait();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Ok());
  // Removes the due failure, which would otherwise end the next wait with Ok before its deadline.
  b->FailRead(-1);

  b->SetReadDeadline(Clock::now() + std::chrono::milliseconds(20));
  wait();
  while (!waited) ctx.run_one();
  EXPECT_TRUE(waited->Is<NetError>() && waited->As<NetError>()->Timeout());
  b->SetReadDeadline(kNoDeadline);

  wait();
  EXPECT_FALSE(waited);
  // The end of the stream ends the wait with Ok; it is a read that reports ErrEOF.
  a->CloseWrite();
  ctx.restart();
  ctx.poll();
  ASSERT_TRUE(waited);
  EXPECT_TRUE(waited->Ok());
}

}  // namespace
}  // namespace qf::net
