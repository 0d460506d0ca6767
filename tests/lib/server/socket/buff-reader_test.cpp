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
