#include "lib/server/socket/lent-buffer.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "lib/net/run.hpp"
#include "lib/server/socket/frames.hpp"

namespace qf::server::socket {
namespace {

using qf::testing::Await;
using namespace qf::server::socket::testing;

// Runs `a` as far as it goes without waiting (a read left pending would keep
// a full run of the loop from returning).
template <class T>
T poll(boost::asio::io_context& ctx, asio::awaitable<T> a) {
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(a), [&out](std::exception_ptr e, T v) {
    if (!e) out.emplace(std::move(v));
  });
  ctx.restart();
  ctx.poll();
  if (!out) {
    ADD_FAILURE() << "the operation did not finish";
    return T{};
  }
  return std::move(*out);
}

TEST(LentBuffer, ABufferGivenBackIsLentAgainAndSizesDoNotMix) {
  LentBuffer a(4096);
  EXPECT_FALSE(a.Held());
  EXPECT_EQ(a.Peek(), nullptr);
  EXPECT_EQ(a.size(), 4096u);
  std::uint8_t* p = a.data();
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(a.Held());
  p[4095] = 7;  // the whole size is usable
  a.Release();
  EXPECT_FALSE(a.Held());
  EXPECT_EQ(a.size(), 4096u);

  LentBuffer other(300);
  EXPECT_NE(other.data(), p);  // a 4096-byte buffer never serves 300 bytes
  LentBuffer b(4096);
  EXPECT_EQ(b.data(), p);
}

TEST(LentBuffer, ThePoolKeepsOnlyAFewFreeBuffers) {
  const std::size_t size = 777;
  std::vector<std::unique_ptr<LentBuffer>> many;
  for (int i = 0; i < 1000; ++i) {
    many.push_back(std::make_unique<LentBuffer>(size));
    many.back()->data();
  }
  many.clear();
  const std::size_t kept = LentBuffer::PoolFree(size);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, 1000u);
}

// An idle connection, waiting for its next message with nothing buffered and
// nothing being written, holds neither buffer; bytes in flight keep theirs.
TEST(LentBuffer, AnIdleConnectionHoldsNoBuffer) {
  Pipe p(true, 200, 100);
  auto& c = *p.conn;
  EXPECT_FALSE(c.HoldsReadBuffer());
  EXPECT_FALSE(c.HoldsWriteBuffer());

  std::optional<ReadMessageResult> got;
  auto readOne = [&] {
    got.reset();
    asio::co_spawn(
        p.ctx, [](std::shared_ptr<SocketConn> conn, std::optional<ReadMessageResult>& out) -> asio::awaitable<void> {
          out.emplace(co_await conn->ReadMessage());
        }(p.conn, got),
        asio::detached);
    p.ctx.restart();
    p.ctx.poll();
  };
  readOne();
  EXPECT_FALSE(got);
  EXPECT_FALSE(c.HoldsReadBuffer());

  // Half a frame: the buffer holds it until the rest comes.
  const std::string frame = Frame(TextMessage, "hello, idle");
  ASSERT_FALSE(p.peer->WriteNow(frame.substr(0, 5)));
  p.ctx.restart();
  p.ctx.poll();
  EXPECT_FALSE(got);
  EXPECT_TRUE(c.HoldsReadBuffer());
  // The rest and the start of the next message.
  const std::string next = Frame(BinaryMessage, std::string(150, 'x'));
  ASSERT_FALSE(p.peer->WriteNow(frame.substr(5) + next.substr(0, 3)));
  p.ctx.restart();
  p.ctx.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, "hello, idle");
  EXPECT_TRUE(c.HoldsReadBuffer());
  readOne();
  EXPECT_FALSE(got);
  ASSERT_FALSE(p.peer->WriteNow(next.substr(3)));
  p.ctx.restart();
  p.ctx.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, std::string(150, 'x'));
  readOne();
  EXPECT_FALSE(got);
  EXPECT_FALSE(c.HoldsReadBuffer());

  // Writes: a whole message gives the buffer back, an open writer keeps it
  // over its frames, its close gives it back.
  EXPECT_FALSE(poll(p.ctx, c.WriteMessage(TextMessage, "one")));
  EXPECT_FALSE(c.HoldsWriteBuffer());
  EXPECT_FALSE(poll(p.ctx, c.WriteMessage(BinaryMessage, std::string(500, 'y'))));
  EXPECT_FALSE(c.HoldsWriteBuffer());
  auto w = poll(p.ctx, c.NextWriter(TextMessage));
  ASSERT_FALSE(w.err);
  EXPECT_EQ(poll(p.ctx, w.writer->WriteString(std::string(250, 'z'))).n, 250u);
  EXPECT_TRUE(c.HoldsWriteBuffer());
  EXPECT_FALSE(poll(p.ctx, w.writer->Close()));
  EXPECT_FALSE(c.HoldsWriteBuffer());
  EXPECT_FALSE(c.HoldsReadBuffer());

  // What went out is intact: the pool's buffers are reused, not shared.
  const auto sent = p.Sent();
  ASSERT_EQ(sent.size(), 5u);  // one, 500 y, and 250 z in three frames of at most 100
  EXPECT_EQ(sent[0].payload, "one");
  EXPECT_EQ(sent[1].payload, std::string(500, 'y'));
  EXPECT_EQ(sent[2].payload + sent[3].payload + sent[4].payload, std::string(250, 'z'));
  EXPECT_TRUE(sent[4].fin);
}

// The read side's wait: it ends at once while part of a message is
// buffered, waits without a buffer while nothing is, and leaves a failure to
// the next ReadMessage.
TEST(LentBuffer, InputWaitWaitsOnlyWithNothingBuffered) {
  Pipe p(true, 200, 100);
  auto& c = *p.conn;
  struct listener : InputListener {
    bool waited = false;
    void OnInput() override { waited = true; }
  } l;
  bool& waited = l.waited;
  auto startWait = [&] {
    waited = false;
    if (c.InputReady()) {
      waited = true;
    } else {
      c.WhenInput(l);
    }
    p.ctx.restart();
    p.ctx.poll();
  };
  startWait();
  EXPECT_FALSE(waited);
  EXPECT_FALSE(c.HoldsReadBuffer());

  // Two messages arrive at once: the wait ends, the first is read, and the
  // next wait returns at once because the second is already buffered.
  const std::string both = Frame(TextMessage, "first") + Frame(BinaryMessage, "second");
  ASSERT_FALSE(p.peer->WriteNow(both));
  p.ctx.restart();
  p.ctx.poll();
  ASSERT_TRUE(waited);
  auto m = poll(p.ctx, c.ReadMessage());
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.data, "first");
  startWait();
  ASSERT_TRUE(waited);
  m = poll(p.ctx, c.ReadMessage());
  ASSERT_FALSE(m.err);
  EXPECT_EQ(m.data, "second");
  EXPECT_EQ(m.messageType, BinaryMessage);

  // A read deadline already passed ends the wait; ReadMessage reports it.
  c.SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
  startWait();
  ASSERT_TRUE(waited);
  m = poll(p.ctx, c.ReadMessage());
  EXPECT_TRUE(m.err);
  EXPECT_FALSE(c.HoldsReadBuffer());
}

// A failed write gives the buffer back too.
TEST(LentBuffer, AFailedWriteGivesTheBufferBack) {
  Pipe p(true, 0, 0);
  p.raw->FailWrite(0);
  EXPECT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, "lost")));
  EXPECT_FALSE(p.conn->HoldsWriteBuffer());
  auto w = Await(p.ctx, p.conn->NextWriter(TextMessage));
  EXPECT_TRUE(w.err);  // the failure sticks
  EXPECT_FALSE(p.conn->HoldsWriteBuffer());
}

// Control frames alone: with SetReturnWhenIdle the read returns once they
// are handled and nothing else has arrived (NoFrame, no error), so that its
// caller waits for input holding nothing, not even its task; without it the
// read goes on waiting for a data message. Input behind them is read as
// usual.
TEST(LentBuffer, ReadReturnsWhenIdleAfterControlFrames) {
  for (const bool returnWhenIdle : {true, false}) {
    SCOPED_TRACE(returnWhenIdle);
    Pipe p(true, 200, 100);
    auto& c = *p.conn;
    c.SetReturnWhenIdle(returnWhenIdle);
    int pongs = 0;
    c.SetPongHandler([&pongs](std::string) -> asio::awaitable<Error> {
      ++pongs;
      co_return Error{};
    });
    std::optional<ReadMessageResult> got;
    asio::co_spawn(
        p.ctx, [](std::shared_ptr<SocketConn> conn, std::optional<ReadMessageResult>& out) -> asio::awaitable<void> {
          out.emplace(co_await conn->ReadMessage());
        }(p.conn, got),
        asio::detached);
    ASSERT_FALSE(p.peer->WriteNow(Frame(PongMessage, "a") + Frame(PongMessage, "b")));
    p.ctx.restart();
    p.ctx.poll();
    EXPECT_EQ(pongs, 2);
    EXPECT_EQ(got.has_value(), returnWhenIdle);
    if (got) {
      EXPECT_EQ(got->messageType, NoFrame);
      EXPECT_FALSE(got->err) << got->err.Message();
      // What the caller asks next: nothing has arrived, and nothing is held.
      EXPECT_FALSE(c.InputReady());
      EXPECT_FALSE(c.HoldsReadBuffer());
    }
    // A pong and then a message: the message is what the read gives.
    if (returnWhenIdle) {
      got.reset();
      asio::co_spawn(
          p.ctx, [](std::shared_ptr<SocketConn> conn, std::optional<ReadMessageResult>& out) -> asio::awaitable<void> {
            out.emplace(co_await conn->ReadMessage());
          }(p.conn, got),
          asio::detached);
    }
    ASSERT_FALSE(p.peer->WriteNow(Frame(PongMessage, "c") + Frame(TextMessage, "after")));
    p.ctx.restart();
    p.ctx.poll();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->messageType, TextMessage);
    EXPECT_EQ(got->data, "after");
    EXPECT_EQ(pongs, 3);
  }
}

}  // namespace
}  // namespace qf::server::socket
