/*
 * Drives a websocket connection's write side over in-memory pipes and checks the exact frames that
 * reach the peer. Most tests build a Pipe, run one operation at a time to completion with Await on
 * the pipe's loop, then parse what was sent and compare opcodes, final flags, lengths and
 * payloads. Sent() hands over the frames since its previous call, so the order of writes and
 * Sent() calls decides what each check sees. Tests that need a write still in progress use
 * StallConn, whose writes park until its Close. The masking test stands apart and calls maskBytes
 * directly on plain byte vectors.
 */
#include "lib/server/socket/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/net/run.hpp"
#include "lib/server/socket/frames.hpp"

namespace qf::server::socket {
namespace {

using qf::testing::Await;
using namespace qf::server::socket::testing;

// The parts of a frame that show how a message was split; payload bytes are compared separately,
// so a mismatch prints short.
struct Shape {
  int opcode;
  bool fin;
  std::size_t length;
};

std::vector<Shape> shapes(const std::vector<WireFrame>& frames) {
  std::vector<Shape> out;
  for (const auto& f : frames) out.push_back({f.opcode, f.fin, f.payload.size()});
  return out;
}

bool operator==(const Shape& a, const Shape& b) {
  return a.opcode == b.opcode && a.fin == b.fin && a.length == b.length;
}
// Lets a failed EXPECT_EQ print readable frames: opcode 1, final, 5 bytes comes out as "{op 1 fin
// 5}".
std::ostream& operator<<(std::ostream& os, const Shape& s) {
  return os << "{op " << s.opcode << (s.fin ? " fin " : " more ") << s.length << "}";
}

// Sends one message by the writer route: NextWriter, a single Write, Close. The first error ends
// it, so a failed Write returns without closing the writer. The connection and the data are taken
// by value because the coroutine may suspend, and its frame must keep both alive until the last
// await.
asio::awaitable<Error> writeThrough(std::shared_ptr<SocketConn> c, int type, std::string data) {
  NextWriterResult w = co_await c->NextWriter(type);
  if (w.err) co_return w.err;
  IoResult r = co_await w.writer->Write(asio::buffer(data));
  if (r.err) co_return r.err;
  co_return co_await w.writer->Close();
}

// The letters repeat every 26 bytes, which does not divide 4096: a second 4096-byte frame starts
// at 'o' (4096 % 26 = 14), so dropped or swapped frames change the joined text.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
  return s;
}

TEST(SocketWrite, WriterFramingFollowsTheBuffer) {
  struct Case {
    std::size_t size;
    std::vector<Shape> viaWriter;
  };
  // A full buffer is not flushed until more data or Close comes, which is why 4096 bytes make one
  // final frame and not a full one plus an empty one. 8220 bytes are still cut up by the buffer
  // (4096 + 4096 + 28), while 9000 go out in one piece as a non-final frame, leaving Close only an
  // empty final frame to send.
  const std::vector<Case> cases = {
      {4096, {{TextMessage, true, 4096}}},
      {5000, {{TextMessage, false, 4096}, {ContinuationFrame, true, 904}}},
      {8220, {{TextMessage, false, 4096}, {ContinuationFrame, false, 4096}, {ContinuationFrame, true, 28}}},
      {9000, {{TextMessage, false, 9000}, {ContinuationFrame, true, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string data = pattern(c.size);
    Pipe p;
    ASSERT_TRUE(Await(p.ctx, writeThrough(p.conn, TextMessage, data)).Ok());
    auto frames = p.Sent();
    EXPECT_EQ(shapes(frames), c.viaWriter);
    std::string joined;
    for (const auto& f : frames) joined += f.payload;
    EXPECT_EQ(joined, data);

    // The same data through WriteMessage must be a single final frame at every size, whatever the
    // writer did with it.
    ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, data)).Ok());
    frames = p.Sent();
    EXPECT_EQ(shapes(frames), (std::vector<Shape>{{TextMessage, true, c.size}}));
    EXPECT_EQ(frames[0].payload, data);
  }
}

TEST(SocketWrite, LengthFormsAtTheirBoundaries) {
  struct Case {
    std::size_t n;
    int form;
  };
  // Both sides of each switch in the header's length field: 125 is the last length that fits in 7
  // bits, 126 the first to need 16, 65535 the last to fit in 16 and 65536 the first to need 64.
  for (const Case c : {Case{0, 7}, Case{125, 7}, Case{126, 16}, Case{65535, 16}, Case{65536, 64}}) {
    for (bool server : {true, false}) {
      // A client's WriteMessage goes through a writer, in buffer-sized frames.
      if (!server && c.n > 4096) continue;
      SCOPED_TRACE(::testing::Message() << c.n << (server ? " server" : " client"));
      Pipe p(server);
      const std::string data = pattern(c.n);
      ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(BinaryMessage, data)).Ok());
      std::string rest;
      auto frames = ParseFrames(p.peer->TakeReceived(), &rest);
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_TRUE(rest.empty());
      EXPECT_EQ(frames[0].lengthForm, c.form);
      // In the websocket protocol frames from a client are masked and frames from a server are
      // not.
      EXPECT_EQ(frames[0].masked, !server);
      EXPECT_EQ(frames[0].payload, data);
    }
  }
}

TEST(SocketWrite, EmptyPayloadFromANullView) {
  // A default string_view has no bytes behind it at all; writing it must
  // still send one empty frame.
  for (bool server : {true, false}) {
    SCOPED_TRACE(server ? "server" : "client");
    Pipe p(server);
    ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, std::string_view{})).Ok());
    // The control frame is checked as well as the message, since each call has its own handling of
    // the payload.
    ASSERT_TRUE(Await(p.ctx, p.conn->WriteControl(PingMessage, std::string_view{}, net::kNoDeadline)).Ok());
    auto frames = ParseFrames(p.peer->TakeReceived());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, TextMessage);
    EXPECT_EQ(frames[1].opcode, PingMessage);
    EXPECT_TRUE(frames[0].payload.empty() && frames[1].payload.empty());
  }
}

TEST(SocketWrite, ClientAndServerTalkBothWays) {
  asio::io_context ctx;
  auto [a, b] = net::NewMemoryPipe(ctx.get_executor());
  auto client = NewConn(std::move(a), false, 0, 0);
  auto server = NewConn(std::move(b), true, 0, 0);
  // The sizes cover an empty message, the largest 7-bit length and, with 70000, a message too long
  // for the 16-bit form when sent whole.
  const std::vector<std::string> messages = {"", "x", pattern(125), pattern(5000), pattern(70000)};
  for (const auto& m : messages) {
    // All twenty messages are written before the first read, so the pipe has to hold them; the
    // reads below must find them in this same order in each direction.
    ASSERT_TRUE(Await(ctx, client->WriteMessage(TextMessage, m)).Ok());
    ASSERT_TRUE(Await(ctx, writeThrough(client, BinaryMessage, m)).Ok());
    ASSERT_TRUE(Await(ctx, server->WriteMessage(BinaryMessage, m)).Ok());
    ASSERT_TRUE(Await(ctx, writeThrough(server, TextMessage, m)).Ok());
  }
  for (const auto& m : messages) {
    auto r = Await(ctx, server->ReadMessage());
    EXPECT_EQ(r.messageType, TextMessage);
    EXPECT_EQ(r.data, m);
    r = Await(ctx, server->ReadMessage());
    EXPECT_EQ(r.messageType, BinaryMessage);
    EXPECT_EQ(r.data, m);
    r = Await(ctx, client->ReadMessage());
    EXPECT_EQ(r.messageType, BinaryMessage);
    EXPECT_EQ(r.data, m);
    r = Await(ctx, client->ReadMessage());
    EXPECT_EQ(r.messageType, TextMessage);
    EXPECT_EQ(r.data, m);
  }
  // A ping from the client is answered by the server and seen by the client.
  std::string pong;
  // The handler keeps a reference to pong, so pong has to outlive every read made on the client.
  client->SetPongHandler([&pong](std::string d) -> asio::awaitable<Error> {
    pong = d;
    co_return Error{};
  });
  // The ping travels ahead of "after", so the server meets and answers it while reading that
  // message. Its pong then lies ahead of "reply", and the client's handler has run by the time
  // that read returns. Checking pong any earlier would fail.
  ASSERT_TRUE(Await(ctx, client->WriteControl(PingMessage, "hb", net::kNoDeadline)).Ok());
  ASSERT_TRUE(Await(ctx, client->WriteMessage(TextMessage, "after")).Ok());
  EXPECT_EQ(Await(ctx, server->ReadMessage()).data, "after");
  ASSERT_TRUE(Await(ctx, server->WriteMessage(TextMessage, "reply")).Ok());
  EXPECT_EQ(Await(ctx, client->ReadMessage()).data, "reply");
  EXPECT_EQ(pong, "hb");
}

TEST(SocketWrite, ACloseFrameEndsTheWriteSide) {
  for (bool viaControl : {true, false}) {
    SCOPED_TRACE(viaControl);
    Pipe p;
    const std::string body = CloseBody(1000, "done");
    Error e = viaControl ? Await(p.ctx, p.conn->WriteControl(CloseMessage, body, net::kNoDeadline))
                         : Await(p.ctx, p.conn->WriteMessage(CloseMessage, body));
    ASSERT_TRUE(e.Ok());
    // Besides counting the close frame this call takes it out, so the last check of the loop sees
    // only what the refused writes might have sent.
    ASSERT_EQ(p.Sent().size(), 1u);
    EXPECT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, "x")) == ErrCloseSent);
    EXPECT_TRUE(Await(p.ctx, p.conn->WriteControl(PingMessage, "", net::kNoDeadline)) == ErrCloseSent);
    EXPECT_TRUE(Await(p.ctx, p.conn->NextWriter(TextMessage)).err == ErrCloseSent);
    EXPECT_TRUE(p.Sent().empty());
  }
}

TEST(SocketWrite, ArgumentErrors) {
  Pipe p;
  // One byte more than the 125 a control frame may carry.
  const std::string big(126, 'x');
  EXPECT_TRUE(Await(p.ctx, p.conn->WriteControl(PingMessage, big, net::kNoDeadline)) == ErrInvalidControlFrame);
  EXPECT_TRUE(Await(p.ctx, p.conn->WriteControl(3, "", net::kNoDeadline)) == ErrBadWriteOpCode);
  // A valid data opcode is still refused here: WriteControl takes control types only.
  EXPECT_TRUE(Await(p.ctx, p.conn->WriteControl(TextMessage, "", net::kNoDeadline)) == ErrBadWriteOpCode);
  EXPECT_TRUE(Await(p.ctx, p.conn->WriteMessage(3, "x")) == ErrBadWriteOpCode);
  EXPECT_TRUE(Await(p.ctx, p.conn->NextWriter(0)).err == ErrBadWriteOpCode);
  // A writer opened for a control type is held to the same limit; writeThrough returns whichever
  // step's error comes first.
  EXPECT_TRUE(Await(p.ctx, writeThrough(p.conn, PingMessage, big)) == ErrInvalidControlFrame);
  EXPECT_TRUE(Await(p.ctx, p.conn->WriteMessage(PingMessage, big)) == ErrInvalidControlFrame);
  // A deadline already past fails the call even though nothing else is holding the connection, and
  // the error must present itself as a temporary timeout.
  const Error past =
      Await(p.ctx, p.conn->WriteControl(PingMessage, "", net::Clock::now() - std::chrono::milliseconds(1)));
  EXPECT_TRUE(past == ErrWriteTimeout);
  ASSERT_TRUE(past.Is<NetError>());
  EXPECT_TRUE(past.As<NetError>()->Temporary());
  EXPECT_TRUE(past.As<NetError>()->Timeout());
  EXPECT_TRUE(p.Sent().empty());
  // None of them broke the connection.
  EXPECT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, "ok")).Ok());
  EXPECT_EQ(p.Sent().size(), 1u);

  for (int level : {-2, -1, 0, 1, 9}) EXPECT_TRUE(p.conn->SetCompressionLevel(level).Ok()) << level;
  for (int level : {-3, 10}) {
    EXPECT_TRUE(p.conn->SetCompressionLevel(level) == ErrInvalidCompressionLevel) << level;
    EXPECT_EQ(ErrInvalidCompressionLevel.Message(), "websocket: invalid compression level");
  }
  // The refused levels -3 and 10 left the setting alone, so it is still 9, the last level accepted
  // by the first loop.
  EXPECT_EQ(p.conn->CompressionLevel(), 9);
}

// The first failed raw write must become the connection's permanent write error, returned by the
// open writer, new writers, whole messages and control frames alike.
TEST(SocketWrite, ARawWriteFailureSticksToEveryLaterWrite) {
  // Fail each raw write of a three-frame message in turn.
  for (int n = 0; n < 3; ++n) {
    SCOPED_TRACE(n);
    Pipe p;
    const Error boom = Error::Make<NetError>("reset", true, false);
    p.raw->FailWrite(n, boom);
    auto w = Await(p.ctx, p.conn->NextWriter(BinaryMessage));
    ASSERT_TRUE(w.err.Ok());
    const std::string part = pattern(4096);
    Error first;
    // The first 4096 bytes only fill the buffer, so raw writes lag one step behind: n = 0 fails in
    // the second Write, n = 1 in the third, and n = 2 only in the Close below.
    for (int i = 0; i < 3 && !first; ++i) first = Await(p.ctx, w.writer->Write(asio::buffer(part))).err;
    if (!first) first = Await(p.ctx, w.writer->Close());
    ASSERT_TRUE(first) << "no write failed";
    EXPECT_EQ(first.Message(), "reset");
    // Since the failure is final, the error handed out must not invite a retry.
    EXPECT_FALSE(first.As<NetError>()->Temporary());
    EXPECT_TRUE(Await(p.ctx, w.writer->Write(asio::buffer(part))).err == first);
    EXPECT_TRUE(Await(p.ctx, w.writer->Close()) == first);
    EXPECT_TRUE(Await(p.ctx, p.conn->NextWriter(TextMessage)).err == first);
    EXPECT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, "x")) == first);
    EXPECT_TRUE(Await(p.ctx, p.conn->WriteControl(PingMessage, "", net::kNoDeadline)) == first);
    // Exactly the n frames before the failure got out, so none of the later attempts reached the
    // raw connection.
    EXPECT_EQ(p.Sent().size(), static_cast<std::size_t>(n));
  }
}

TEST(SocketWrite, ClosedWriterAndSecondWriter) {
  Pipe p;
  auto w1 = Await(p.ctx, p.conn->NextWriter(TextMessage));
  ASSERT_TRUE(Await(p.ctx, w1.writer->WriteString("first")).err.Ok());
  // Asking for a new writer while w1 is open finishes w1's message first, which keeps frames of
  // two messages from mixing.
  auto w2 = Await(p.ctx, p.conn->NextWriter(BinaryMessage));
  ASSERT_TRUE(w2.err.Ok());
  // The first message was completed as it stood.
  auto frames = p.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(shapes(frames), (std::vector<Shape>{{TextMessage, true, 5}}));
  EXPECT_EQ(frames[0].payload, "first");
  EXPECT_TRUE(Await(p.ctx, w1.writer->WriteString("more")).err == ErrWriteClosed);
  EXPECT_TRUE(Await(p.ctx, w1.writer->Close()) == ErrWriteClosed);
  ASSERT_TRUE(Await(p.ctx, w2.writer->WriteString("second")).err.Ok());
  ASSERT_TRUE(Await(p.ctx, w2.writer->Close()).Ok());
  EXPECT_TRUE(Await(p.ctx, w2.writer->Close()) == ErrWriteClosed);
  frames = p.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, BinaryMessage);
  EXPECT_EQ(frames[0].payload, "second");
}

TEST(SocketWrite, ReadFromFillsFramesFromAReader) {
  Pipe src;
  const std::string data = pattern(10000);
  // WriteNow returns an error that converts to true on failure, so false means the bytes were
  // accepted.
  EXPECT_FALSE(src.peer->WriteNow(Frame(BinaryMessage, data)));
  auto r = Await(src.ctx, src.conn->NextReader());
  ASSERT_TRUE(r.err.Ok());
  // Both connections share one loop here.
  auto [a, b] = net::NewMemoryPipe(src.ctx.get_executor());
  auto out = NewConn(std::move(a), true, 0, 0);
  // The lambda captures nothing: its arguments are copied into the coroutine frame and so keep the
  // connection and the reader alive across each await.
  auto copy = [](std::shared_ptr<SocketConn> c, std::shared_ptr<Reader> rd) -> asio::awaitable<Error> {
    auto w = co_await c->NextWriter(BinaryMessage);
    auto [n, e] = co_await w.writer->ReadFrom(*rd);
    if (e) co_return e;
    // This has to be EXPECT, because the ASSERT macros contain a plain return, which a coroutine
    // does not allow.
    EXPECT_EQ(n, 10000);
    co_return co_await w.writer->Close();
  };
  ASSERT_TRUE(Await(src.ctx, copy(out, r.reader)).Ok());
  auto frames = ParseFrames(b->TakeReceived());
  std::string joined;
  for (const auto& f : frames) joined += f.payload;
  EXPECT_EQ(joined, data);
  // The split into frames is left open here; only the joined bytes, the first opcode and the last
  // final flag are fixed.
  EXPECT_EQ(frames.front().opcode, BinaryMessage);
  EXPECT_TRUE(frames.back().fin);
}

TEST(SocketWrite, WriteJSONEscapesAndEndsWithALineFeed) {
  Pipe p;
  boost::json::value v = {{"html", "<a href=\"x\">&amp;</a>"}, {"n", 1.5}, {"big", 1e21}, {"small", 1e-7},
                          {"list", {1, -2, true, nullptr}}, {"ctl", "\n\t\x01\xe2\x80\xa8"}};
  ASSERT_TRUE(Await(p.ctx, p.conn->WriteJSON(v)).Ok());
  auto frames = p.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, TextMessage);
  EXPECT_EQ(frames[0].payload,
            "{\"big\":1e+21,\"ctl\":\"\\n\\t\\u0001\\u2028\","
            "\"html\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e\",\"list\":[1,-2,true,null],"
            "\"n\":1.5,\"small\":1e-7}\n");
  // An unencodable value is reported; the message goes out empty.
  EXPECT_EQ(Await(p.ctx, p.conn->WriteJSON(boost::json::value(std::nan("")))).Message(),
            "json: unsupported value: NaN");
  frames = p.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].payload, "");
}

TEST(SocketMask, WordsAndBytesAgreeAtEveryAlignmentAndPosition) {
  const std::array<std::uint8_t, 4> key = {0xa1, 0x5b, 0x3c, 0xf0};
  std::vector<std::uint8_t> base(300);
  // As 31 is odd, the first 256 bytes all differ, so a byte masked in the wrong place shows. The
  // largest case ends at 7 + 257 = 264, inside the 300.
  for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(i * 31 + 7);
  for (std::size_t off = 0; off < 8; ++off) {
    for (std::size_t len : {0, 1, 7, 15, 16, 17, 31, 64, 65, 100, 257}) {
      for (int pos = 0; pos < 4; ++pos) {
        std::vector<std::uint8_t> b = base;
        std::vector<std::uint8_t> want = base;
        // The plain byte-by-byte rule serves as reference: with pos 3, the first byte uses key[3]
        // and the second key[0].
        for (std::size_t i = 0; i < len; ++i) want[off + i] ^= key[(pos + i) % 4];
        const int next = maskBytes(key, pos, std::span<std::uint8_t>(b.data() + off, len));
        // Comparing whole vectors also catches a write before off or past off + len.
        ASSERT_EQ(b, want) << off << " " << len << " " << pos;
        ASSERT_EQ(next, static_cast<int>((pos + len) % 4));
        // Twice restores; in two pieces equals at once.
        maskBytes(key, pos, std::span<std::uint8_t>(b.data() + off, len));
        ASSERT_EQ(b, base);
      }
    }
  }
  std::vector<std::uint8_t> whole(base.begin(), base.begin() + 20), split = whole;
  maskBytes(key, 1, whole);
  // The returned position carries the mask over the cut: (1 + 7) % 4 = 0, so the remaining 13
  // bytes start at key[0].
  const int mid = maskBytes(key, 1, std::span<std::uint8_t>(split.data(), 7));
  maskBytes(key, mid, std::span<std::uint8_t>(split.data() + 7, 13));
  EXPECT_EQ(whole, split);
}

// A raw connection whose writes wait until released, to hold a write open.
class StallConn final : public net::NetConn {
 public:
  // The hour only has to outlast the test; the gate is meant to open by cancellation in Close.
  explicit StallConn(asio::any_io_executor ex) : ex_(ex), gate_(ex, std::chrono::hours(1)) {}
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer) override { co_return ErrEOF; }
  asio::awaitable<Error> Write(std::span<const asio::const_buffer>) override {
    // Counted before the wait, so a test can see that a write has begun while it is still held.
    ++writes;
    // as_tuple turns the cancelled wait into a returned error code instead of an exception; it is
    // ignored, so a released write succeeds.
    if (!released_) co_await gate_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return Error{};
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  Error Close() override {
    // Cancelling wakes only the waits already pending and leaves the expiry an hour away, so
    // without this flag a later write would park again.
    released_ = true;
    gate_.cancel();
    return {};
  }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  asio::any_io_executor get_executor() override { return ex_; }
  int writes = 0;

 private:
  asio::any_io_executor ex_;
  asio::steady_timer gate_;
  bool released_ = false;
};

// The operation is made first and run later (as a detached co_spawn or a
// deferred group does), after the caller's bytes are gone.
TEST(SocketWrite, AControlFrameRunLaterKeepsItsBytes) {
  for (bool server : {true, false}) {
    SCOPED_TRACE(server);
    Pipe p(server);
    // The temporary string is destroyed at the end of this statement, before Await first runs the
    // operation, so the call itself must have taken a copy.
    asio::awaitable<Error> op = p.conn->WriteControl(PingMessage, pattern(125), net::kNoDeadline);
    ASSERT_TRUE(Await(p.ctx, std::move(op)).Ok());
    auto frames = p.Sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].opcode, PingMessage);
    EXPECT_EQ(frames[0].masked, !server);
    EXPECT_EQ(frames[0].payload, pattern(125));
  }
}

TEST(SocketWrite, ControlFrameGivesUpWaitingForTheTokenAtItsDeadline) {
  asio::io_context ctx;
  auto stall = std::make_unique<StallConn>(ctx.get_executor());
  // The connection takes over the object; this pointer stays usable only while c lives.
  StallConn* raw = stall.get();
  auto c = NewConn(std::move(stall), true, 0, 0);
  asio::co_spawn(ctx, c->WriteMessage(TextMessage, "held"), asio::detached);
  ctx.poll();
  // The data write is now parked in the gate and holds the token that the control frames below
  // must wait for.
  ASSERT_EQ(raw->writes, 1);
  Error e;
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<SocketConn> c, Error& out) -> asio::awaitable<void> {
        out = co_await c->WriteControl(PingMessage, "", net::Clock::now() + std::chrono::milliseconds(20));
      }(c, e),
      asio::detached);
  while (!e) ctx.run_one();
  EXPECT_TRUE(e == ErrWriteTimeout) << e.Message();
  EXPECT_EQ(raw->writes, 1);
  // A control frame still waiting when the held write ends is handed the
  // token by it and goes at once; the one that gave up never goes.
  std::optional<Error> second;
  // An optional is needed because success is expected here: an Error that is Ok looks the same as
  // one not yet set.
  asio::co_spawn(
      ctx,
      [](std::shared_ptr<SocketConn> c, std::optional<Error>& out) -> asio::awaitable<void> {
        out = co_await c->WriteControl(PingMessage, "", net::Clock::now() + std::chrono::seconds(30));
      }(c, second),
      asio::detached);
  ctx.poll();
  EXPECT_FALSE(second.has_value());
  EXPECT_EQ(raw->writes, 1);
  const auto released = net::Clock::now();
  EXPECT_FALSE(raw->Close());
  while (!second) ctx.run_one();
  EXPECT_TRUE(second->Ok()) << second->Message();
  // The held message and this ping make two; a third would mean the ping that timed out was still
  // sent.
  EXPECT_EQ(raw->writes, 2);
  // Well under the 30-second deadline, so it was the end of the held write that woke the waiter
  // and not its timer.
  EXPECT_LT(net::Clock::now() - released, std::chrono::seconds(10));
}

// The first message parks in StallConn, so the second starts while it is still in progress.
// EXPECT_DEATH runs the block in a child process and matches the text it leaves on stderr. The
// one-second limit lets the block end if nothing aborts, which fails the test instead of hanging
// it.
TEST(SocketWriteDeathTest, TwoDataWritersAtOnceEndTheProcess) {
  EXPECT_DEATH(
      {
        asio::io_context ctx;
        auto c = NewConn(std::make_unique<StallConn>(ctx.get_executor()), true, 0, 0);
        asio::co_spawn(ctx, c->WriteMessage(TextMessage, "one"), asio::detached);
        asio::co_spawn(ctx, c->WriteMessage(TextMessage, "two"), asio::detached);
        ctx.run_for(std::chrono::seconds(1));
      },
      "concurrent write to websocket connection");
}

}  // namespace
}  // namespace qf::server::socket
