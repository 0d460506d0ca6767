#include "lib/server/socket/buff-reader.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "lib/net/tcp-conn.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/server/socket/frames.hpp"

namespace qf::server::socket {
namespace {

using namespace qf::server::socket::testing;

// A reader's raw connection over a socket pair; the test writes the other
// end's bytes with plain system calls.
struct SocketPair {
  asio::io_context ctx;
  std::unique_ptr<net::TcpConn> conn;
  int peer = -1;

  SocketPair() {
    asio::local::stream_protocol::socket a(ctx), b(ctx);
    asio::local::connect_pair(a, b);
    conn = net::NewTcpConn(net::TcpConn::Socket(ctx, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), a.release()));
    peer = b.release();
  }
  ~SocketPair() {
    if (peer >= 0) ::close(peer);
  }
  void Send(const std::string& bytes) const {
    ASSERT_EQ(::send(peer, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  void Turn() {
    ctx.restart();
    ctx.poll();
  }
};

struct Told : InputListener {
  int times = 0;
  void OnInput() override { ++times; }
};

std::string buffered(BuffReader& r) {
  std::string out(r.Buffered(), '\0');
  r.ReadBuffered(asio::buffer(out));
  return out;
}

// Bytes that come while the loop finishes its turn are taken by the read
// that ends the wait: the listener finds them buffered. A wait that finds
// nothing holds no buffer and is not told until bytes come; the end of the
// stream is kept for the next read.
TEST(BuffReader, InputWaitTakesWhatCameDuringTheTurnAndOtherwiseWaitsWithoutABuffer) {
  enum class When { beforeTheWait, duringTheTurn, afterAWait, atTheEnd };
  struct Case {
    const char* name;
    When when;
    bool toldBuffered;  // told with the bytes already buffered
  };
  const Case cases[] = {
      {"before the wait", When::beforeTheWait, true},
      {"during the turn", When::duringTheTurn, true},
      {"after a wait", When::afterAWait, false},
      {"at the end", When::atTheEnd, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SocketPair p;
    BuffReader r(*p.conn, 4096);
    Told l;
    // A read that took all there was, as a busy reader's last one.
    p.Send("first");
    EXPECT_TRUE(r.TakeArrived());
    EXPECT_EQ(buffered(r), "first");
    EXPECT_FALSE(r.Poll());
    EXPECT_FALSE(r.HoldsBuffer());

    if (c.when == When::beforeTheWait) p.Send("second");
    r.WhenInput(l);
    if (c.when == When::duringTheTurn) p.Send("second");
    if (c.when == When::afterAWait || c.when == When::atTheEnd) {
      p.Turn();
      EXPECT_EQ(l.times, 0);
      EXPECT_FALSE(r.HoldsBuffer());
      if (c.when == When::afterAWait) {
        p.Send("second");
      } else {
        ::shutdown(p.peer, SHUT_WR);
      }
    }
    p.Turn();
    ASSERT_EQ(l.times, 1);
    EXPECT_EQ(r.Buffered() > 0, c.toldBuffered);
    if (c.when == When::atTheEnd) {
      EXPECT_FALSE(r.TakeArrived());
      EXPECT_EQ(r.Err(), ErrEOF);
      continue;
    }
    if (!c.toldBuffered) {
      EXPECT_TRUE(r.TakeArrived());
    }
    EXPECT_EQ(buffered(r), "second");
  }
}

// The raw connection, counting how the reader waits.
class CountingConn final : public net::NetConn {
 public:
  explicit CountingConn(net::NetConn& inner) : inner_(inner) {}
  int looks = 0;  // waits that end with a look after the loop's turn
  int waits = 0;  // plain readability waits

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override { return inner_.ReadSome(buf); }
  void WhenReadable(net::ReadableListener& l) override {
    ++waits;
    inner_.WhenReadable(l);
  }
  void WhenReadableSoon(net::ReadableListener& l) override {
    ++looks;
    inner_.WhenReadableSoon(l);
  }
  std::size_t TryRead(asio::mutable_buffer buf, Error& err) override { return inner_.TryRead(buf, err); }
  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override { return inner_.Write(bufs); }
  void SetReadDeadline(net::Deadline t) override { inner_.SetReadDeadline(t); }
  void SetWriteDeadline(net::Deadline t) override { inner_.SetWriteDeadline(t); }
  Error Close() override { return inner_.Close(); }
  std::string LocalAddr() const override { return inner_.LocalAddr(); }
  std::string RemoteAddr() const override { return inner_.RemoteAddr(); }
  asio::any_io_executor get_executor() override { return inner_.get_executor(); }

 private:
  net::NetConn& inner_;
};

// A peer that answers within the loop's turn keeps the look before every
// wait; one that never does (a request, then a wait for the answer) makes
// the looks rarer, each miss doubling the inputs waited for at once, and a
// look that finds bytes brings them back for every input.
TEST(BuffReader, LooksThatFindNothingBecomeRarer) {
  SocketPair p;
  CountingConn counting(*p.conn);
  BuffReader r(counting, 4096);
  Told l;
  // One input: the reader drains, waits, and the peer's next bytes come
  // during the turn (answering) or only after it (not answering).
  auto input = [&](bool answering) {
    r.WhenInput(l);
    if (!answering) p.Turn();
    p.Send("x");
    p.Turn();
    ASSERT_EQ(l.times, 1);
    l.times = 0;
    if (r.Buffered() == 0) {
      ASSERT_TRUE(r.TakeArrived());
    }
    ASSERT_EQ(buffered(r), "x");
    ASSERT_FALSE(r.Poll());
  };
  for (int i = 0; i < 16; ++i) input(true);
  EXPECT_EQ(counting.looks, 16);
  EXPECT_EQ(counting.waits, 0);

  counting.looks = counting.waits = 0;
  for (int i = 0; i < 16; ++i) input(false);
  // Looks at the 1st, 3rd, 7th and 15th input, each followed by a wait.
  EXPECT_EQ(counting.looks, 4);
  EXPECT_EQ(counting.waits, 16);

  // The peer answers again: the next look finds bytes, and from then on
  // every input looks.
  counting.looks = counting.waits = 0;
  for (int i = 0; i < 25; ++i) input(true);
  EXPECT_EQ(counting.waits, 14);  // the rest of the 15 skipped after the 15th's miss
  EXPECT_EQ(counting.looks, 11);
}

// The read offsets are 32 bits: a larger buffer size asked for is capped,
// so that no offset into it can wrap. The buffer is made only when lent.
TEST(BuffReader, ASizeBeyondTheOffsetsIsCapped) {
  SocketPair p;
  BuffReader huge(*p.conn, std::size_t{1} << 33);
  EXPECT_EQ(huge.Size(), BuffReader::kMaxSize);
  BuffReader usual(*p.conn, 4096);
  EXPECT_EQ(usual.Size(), 4096u);
}

// A frame split across reads, at every point, comes whole through the
// reader's wait and the connection's reads, as a session drives them.
TEST(BuffReader, AFrameSplitAnywhereArrivesWhole) {
  const std::string frame = Frame(TextMessage, std::string(130, 'm'));  // a 16-bit length
  for (std::size_t cut = 1; cut < frame.size(); ++cut) {
    SCOPED_TRACE(cut);
    SocketPair p;
    auto conn = NewConn(std::move(p.conn), true, 0, 0);
    Told l;
    std::optional<ReadMessageResult> got;
    conn->WhenInput(l);
    p.Send(frame.substr(0, cut));
    p.Turn();
    ASSERT_EQ(l.times, 1);
    ReadMessageResult m;
    EXPECT_FALSE(conn->TryReadMessage(m));
    asio::co_spawn(
        p.ctx,
        [](std::shared_ptr<SocketConn> c, std::optional<ReadMessageResult>& out) -> asio::awaitable<void> {
          out.emplace(co_await c->ReadMessage());
        }(conn, got),
        asio::detached);
    p.Turn();
    EXPECT_FALSE(got);
    p.Send(frame.substr(cut));
    p.Turn();
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->err);
    EXPECT_EQ(got->messageType, TextMessage);
    EXPECT_EQ(got->data, std::string(130, 'm'));
    EXPECT_FALSE(conn->InputReady());
    EXPECT_FALSE(conn->HoldsReadBuffer());
  }
}

}  // namespace
}  // namespace qf::server::socket
