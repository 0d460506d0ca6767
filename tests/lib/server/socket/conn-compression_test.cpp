/*
 * Checks message compression on socket connections: the frames a compressed message becomes, how
 * such frames are read back, and how a prepared message is framed and shared. Most tests build a
 * Pipe, switch compression on for its conn, run operations to their end with Await, and play the
 * other side by writing raw frames to peer or parsing what was sent. Payloads are made and decoded
 * by direct zlib calls, so the connection's own code is measured against an independent one. A
 * sync flush ends in four bytes that the wire form omits, so payloads made here are cut before
 * framing and completed before inflating.
 */
#include "lib/server/socket/conn-compression.hpp"

#include <sys/mman.h>
#include <zlib.h>

#include <cstring>

#include <thread>

#include <gtest/gtest.h>

#include "lib/net/run.hpp"
#include "lib/server/socket/frames.hpp"

namespace qf::server::socket {
namespace {

using qf::testing::Await;
using namespace qf::server::socket::testing;

// An independent raw inflate of one message payload with the tail appended.
std::string inflateWithTail(const std::string& payload) {
  z_stream zs{};
  // Negative window bits select raw deflate, with no zlib header or checksum, and 15 allows the
  // full 32 KiB window.
  EXPECT_EQ(inflateInit2(&zs, -15), Z_OK);
  // The first four bytes restore what the sender cut off. The other five are an empty final block,
  // without which inflate would run out of input and not reach Z_STREAM_END. The length 9 is given
  // because the literal starts with a zero byte, where a plain C string would end.
  std::string in = payload + std::string("\x00\x00\xff\xff\x01\x00\x00\xff\xff", 9);
  zs.next_in = reinterpret_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int ret;
  // Each pass offers the whole buffer again and keeps only what inflate filled. Corrupt or cut
  // input ends the loop with a code other than Z_STREAM_END and fails the check below.
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    ret = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (ret == Z_OK);
  EXPECT_EQ(ret, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// What a level-1 raw deflate with a sync flush produces, for comparison.
std::string deflateSync(const std::string& text, int level) {
  z_stream zs{};
  deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // deflateBound is meant for a stream ended with Z_FINISH. The 64 spare bytes leave room for the
  // sync flush marker, so that the single deflate call below can write everything.
  std::string out(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_SYNC_FLUSH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Repetitive text with a running id, so it compresses well but is not one constant run. It is the
// same on each call, and the cut to exactly n bytes may fall inside a record; n = 0 gives an empty
// string.
std::string jsonLike(std::size_t n) {
  std::string s;
  for (int i = 0; s.size() < n; ++i) s += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":["a","b"]},)";
  s.resize(n);
  return s;
}

// Sets both directions by hand, since no handshake takes place in these tests. Call it before the
// first message of the connection.
void compressing(Pipe& p) {
  p.conn->SetNewCompressionWriter(CompressNoContextTakeover);
  p.conn->SetNewDecompressionReader(DecompressNoContextTakeover);
}

TEST(SocketCompression, MessagesRoundTripAndOnlyTheFirstFrameCarriesRSV1) {
  // The empty message is included because it must still produce a frame. The checks on the frames
  // hold for one frame as for many: the type and 0x40 on the first, fin on the last.
  for (std::size_t n : {0, 1, 100, 5000, 100000}) {
    SCOPED_TRACE(n);
    Pipe p;
    compressing(p);
    const std::string text = jsonLike(n);
    ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, text)).Ok());
    auto frames = p.Sent();
    ASSERT_FALSE(frames.empty());
    std::string payload;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].rsv, i == 0 ? 0x40 : 0) << i;
      EXPECT_EQ(frames[i].opcode, i == 0 ? TextMessage : ContinuationFrame);
      EXPECT_EQ(frames[i].fin, i + 1 == frames.size());
      payload += frames[i].payload;
    }
    // The payload is the sync-flushed stream without its 00 00 FF FF.
    const std::string want = deflateSync(text, 1);
    // Keeps the subtraction below from wrapping around. The byte-for-byte match that follows also
    // fixes level 1 as the connection's level when none was set.
    ASSERT_GE(want.size(), 4u);
    EXPECT_EQ(payload, want.substr(0, want.size() - 4));
    EXPECT_EQ(inflateWithTail(payload), text);
  }
}

TEST(SocketCompression, ConsecutiveMessagesAreIndependent) {
  Pipe p;
  compressing(p);
  const std::string text = jsonLike(3000);
  ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, text)).Ok());
  // With a window kept from the first message, this one could refer back to the same text and
  // would come out shorter, so equal payloads show that nothing was carried over.
  ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(BinaryMessage, text)).Ok());
  auto frames = p.Sent();
  ASSERT_EQ(frames.size(), 2u);
  // Each decompresses alone, with a fresh decompressor; no shared window.
  EXPECT_EQ(frames[0].payload, frames[1].payload);
  EXPECT_EQ(inflateWithTail(frames[1].payload), text);
}

TEST(SocketCompression, CompressedFramesFromThePeerAreReadThroughTheDecompressor) {
  Pipe p;
  compressing(p);
  const std::string text = jsonLike(9000);
  // Level 6 differs from the level the connection writes with, as the reader must not depend on
  // how the peer compressed.
  std::string z = deflateSync(text, 6);
  z.resize(z.size() - 4);
  // Fragmented; RSV1 on the first frame only, and also tolerated later.
  EXPECT_FALSE(p.peer->WriteNow(MakeFrame({TextMessage, z.substr(0, 10), false, true, 0x40}) +
                                Frame(PingMessage, "between") +
                                MakeFrame({ContinuationFrame, z.substr(10, 20), false, true, 0x40}) +
                                Frame(ContinuationFrame, z.substr(30)) + Frame(TextMessage, "plain")));
  // One read has to join the three fragments, cut after bytes 10 and 30, and step over the ping
  // between them. The next message has no RSV1 and must come through as it is, although
  // decompression is on.
  auto m = Await(p.ctx, p.conn->ReadMessage());
  ASSERT_TRUE(m.err.Ok()) << m.err.Message();
  EXPECT_EQ(m.data, text);
  m = Await(p.ctx, p.conn->ReadMessage());
  ASSERT_TRUE(m.err.Ok());
  EXPECT_EQ(m.data, "plain");
  // The pong is the connection's reply to the ping and was written in the course of the reads, so
  // it is the only frame sent.
  auto sent = p.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, PongMessage);
}

TEST(SocketCompression, ReaderAtItsEndIsClosedAndTheNextMessageWorks) {
  Pipe p;
  compressing(p);
  std::string z = deflateSync("hello", 1);
  z.resize(z.size() - 4);
  EXPECT_FALSE(p.peer->WriteNow(MakeFrame({TextMessage, z, true, true, 0x40}) + Frame(TextMessage, "next")));
  auto nr = Await(p.ctx, p.conn->NextReader());
  ASSERT_TRUE(nr.err.Ok());
  std::string got;
  // Three bytes are fewer than the five of "hello", so the message needs more than one read.
  char buf[3];
  for (;;) {
    auto r = Await(p.ctx, nr.reader->Read(asio::buffer(buf)));
    // The bytes are taken before the error is looked at, so a read that returned both would lose
    // nothing.
    got.append(buf, r.n);
    if (r.err) {
      EXPECT_TRUE(r.err == ErrEOF) << r.err.Message();
      break;
    }
  }
  EXPECT_EQ(got, "hello");
  // The end is reported once. After that the reader counts as closed, and a further Read or a
  // Close gives ErrClosedPipe instead of another ErrEOF.
  auto again = Await(p.ctx, nr.reader->Read(asio::buffer(buf)));
  EXPECT_TRUE(again.err == ErrClosedPipe);
  EXPECT_EQ(again.err.Message(), "io: read/write on closed pipe");
  EXPECT_TRUE(nr.reader->Close() == ErrClosedPipe);
  auto m = Await(p.ctx, p.conn->ReadMessage());
  EXPECT_EQ(m.data, "next");
}

// The read limit bounds a compressed message once inflated, not only its
// bytes on the wire: 4 KiB that would inflate to 4 MiB fail as an
// oversized message does, with close 1009, and no more than the limit is
// ever inflated. A message within the limit reads as before.
TEST(SocketCompression, TheReadLimitBoundsTheInflatedSize) {
  constexpr std::int64_t limit = 4096;
  struct Case {
    std::size_t inflated;
    bool throughReader;
  };
  // Both sides of the boundary are tried: 4096 bytes pass, 4097 fail, and 4 MiB stand for a
  // message far beyond it. Each size is read both ways, as a whole message and piece by piece.
  for (const Case c : {Case{limit, false}, Case{limit, true}, Case{limit + 1, false}, Case{limit + 1, true},
                       Case{4u << 20, false}, Case{4u << 20, true}}) {
    SCOPED_TRACE(::testing::Message() << c.inflated << (c.throughReader ? " through NextReader" : " ReadMessage"));
    Pipe p;
    compressing(p);
    p.conn->SetReadLimit(limit);
    std::string z = deflateSync(std::string(c.inflated, 'z'), 9);
    z.resize(z.size() - 4);
    // The payload on the wire stays under the limit, so a failure below can only come from
    // counting inflated bytes.
    ASSERT_LT(z.size(), static_cast<std::size_t>(limit));
    EXPECT_FALSE(p.peer->WriteNow(MakeFrame({TextMessage, z, true, true, 0x40})));
    std::string got;
    Error err;
    if (c.throughReader) {
      auto nr = Await(p.ctx, p.conn->NextReader());
      ASSERT_TRUE(nr.err.Ok()) << nr.err.Message();
      // The buffer is far larger than the limit, so it is not the caller's buffer that keeps the
      // output within 4096 bytes.
      std::vector<char> buf(100000);
      for (;;) {
        auto r = Await(p.ctx, nr.reader->Read(asio::buffer(buf)));
        got.append(buf.data(), r.n);
        if (r.err) {
          // ErrEOF is the normal end of a message and leaves err empty, which makes both ways of
          // reading comparable.
          if (r.err != ErrEOF) err = r.err;
          break;
        }
      }
    } else {
      auto m = Await(p.ctx, p.conn->ReadMessage());
      got = std::move(m.data);
      err = m.err;
    }
    auto sent = p.Sent();
    if (c.inflated <= static_cast<std::size_t>(limit)) {
      EXPECT_TRUE(err.Ok()) << err.Message();
      EXPECT_EQ(got, std::string(c.inflated, 'z'));
      EXPECT_TRUE(sent.empty());
      continue;
    }
    EXPECT_TRUE(err == ErrReadLimit) << err.Message();
    EXPECT_LE(got.size(), static_cast<std::size_t>(limit));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, CloseMessage);
    EXPECT_EQ(sent[0].payload, CloseBody(CloseMessageTooBig));
    // The failure lasts: a later read on this connection reports it again and does not start on
    // another message.
    EXPECT_TRUE(Await(p.ctx, p.conn->NextReader()).err == ErrReadLimit);
  }
}

TEST(SocketCompression, CorruptCompressedDataIsAReadError) {
  Pipe p;
  compressing(p);
  // The low three bits of the first byte are all set, which in deflate means a final block of the
  // reserved type, so inflate rejects the data at its start.
  EXPECT_FALSE(p.peer->WriteNow(MakeFrame({TextMessage, "\xff\xff\xff\xff", true, true, 0x40})));
  auto m = Await(p.ctx, p.conn->ReadMessage());
  EXPECT_TRUE(m.err);
  // rfind with position 0 can match only at the start, so this tests for the prefix.
  EXPECT_EQ(m.err.Message().rfind("flate: ", 0), 0u) << m.err.Message();
}

// A compressed message whose write fails reports that failure, not a bad
// flate tail: the failed write is why the tail never went out.
TEST(SocketCompression, AFailedWriteIsTheCompressedMessagesError) {
  // The failure is tried with two write buffer settings, because the size of the buffer decides at
  // which point of the message bytes reach the raw connection.
  for (const int writeBuf : {0, 2}) {
    SCOPED_TRACE(writeBuf);
    Pipe p(false, 0, writeBuf);
    compressing(p);
    p.raw->FailWrite(0);
    const Error first = Await(p.ctx, p.conn->WriteMessage(TextMessage, "abc"));
    EXPECT_EQ(first.Message(), "injected failure");
    // The next message must give the injected error too, and not one about the state the first
    // left behind.
    EXPECT_EQ(Await(p.ctx, p.conn->WriteMessage(TextMessage, "x")).Message(), "injected failure");
  }
}

TEST(SocketCompression, CompressingWriterAfterClose) {
  Pipe p;
  compressing(p);
  auto w = Await(p.ctx, p.conn->NextWriter(TextMessage));
  ASSERT_TRUE(w.err.Ok());
  ASSERT_TRUE(Await(p.ctx, w.writer->WriteString("abc")).err.Ok());
  ASSERT_TRUE(Await(p.ctx, w.writer->Close()).Ok());
  // The first Close completed the message. A second one must not write another ending, so it
  // fails, as does writing more text.
  EXPECT_TRUE(Await(p.ctx, w.writer->Close()) == ErrWriteClosed);
  EXPECT_TRUE(Await(p.ctx, w.writer->WriteString("x")).err == ErrWriteClosed);
  // Control messages and disabled compression go out plain.
  ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(PingMessage, "p")).Ok());
  // This turns compression off for later messages although the compression writer set by
  // compressing() stays in place. Three frames are expected in all: the compressed "abc", the ping
  // and the plain text.
  p.conn->EnableWriteCompression(false);
  ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, "plain")).Ok());
  auto frames = p.Sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(inflateWithTail(frames[0].payload), "abc");
  EXPECT_EQ(frames[1].rsv, 0);
  EXPECT_EQ(frames[2].rsv, 0);
  EXPECT_EQ(frames[2].payload, "plain");
}

TEST(SocketCompression, EveryLevelRoundTrips) {
  const std::string text = jsonLike(20000);
  // zlib's own levels run from -1, its default, to 9. The value -2 lies outside them, yet
  // SetCompressionLevel has to accept it and the result must still inflate.
  for (int level = -2; level <= 9; ++level) {
    SCOPED_TRACE(level);
    asio::io_context ctx;
    // Two real connections face each other here, so client and server framing are both covered.
    // Both messages are written before either is read, which works because the memory pipe holds
    // the bytes.
    auto [a, b] = net::NewMemoryPipe(ctx.get_executor());
    auto client = NewConn(std::move(a), false, 0, 0);
    auto server = NewConn(std::move(b), true, 0, 0);
    for (auto* c : {client.get(), server.get()}) {
      c->SetNewCompressionWriter(CompressNoContextTakeover);
      c->SetNewDecompressionReader(DecompressNoContextTakeover);
      ASSERT_TRUE(c->SetCompressionLevel(level).Ok());
    }
    ASSERT_TRUE(Await(ctx, client->WriteMessage(TextMessage, text)).Ok());
    ASSERT_TRUE(Await(ctx, server->WriteMessage(BinaryMessage, text)).Ok());
    EXPECT_EQ(Await(ctx, server->ReadMessage()).data, text);
    EXPECT_EQ(Await(ctx, client->ReadMessage()).data, text);
  }
}

// One compressed text message in a single final, masked frame, as a client would send it. The text
// is deflated at level 1 and loses the four bytes of the flush marker.
std::string peerCompressed(const std::string& text) {
  std::string z = deflateSync(text, 1);
  z.resize(z.size() - 4);
  return MakeFrame({TextMessage, z, true, true, 0x40});
}

TEST(SocketCompression, ASetUpFailureFailsTheMessageNotTheProcess) {
  {
    SCOPED_TRACE("compressor");
    Pipe p;
    compressing(p);
    // Makes one set-up fail, so that the message right after the failed one can show that the
    // connection still works.
    FailFlateSetUpsForTest(1);
    const Error e = Await(p.ctx, p.conn->WriteMessage(TextMessage, "lost"));
    EXPECT_NE(e.Message().find("insufficient memory"), std::string::npos) << e.Message();
    // Nothing of the failed message may have gone out. Had a first frame been sent, the peer would
    // take the next message for part of a broken one.
    EXPECT_EQ(p.peer->Buffered(), 0u);
    ASSERT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, "next")).Ok());
    auto frames = p.Sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(inflateWithTail(frames[0].payload), "next");
  }
  {
    SCOPED_TRACE("decompressor");
    Pipe p;
    compressing(p);
    EXPECT_FALSE(p.peer->WriteNow(peerCompressed(jsonLike(5000)) + peerCompressed("next")));
    FailFlateSetUpsForTest(1);
    auto m = Await(p.ctx, p.conn->ReadMessage());
    EXPECT_NE(m.err.Message().find("insufficient memory"), std::string::npos) << m.err.Message();
    // The message that could not be inflated still has its payload in the stream. It must be
    // skipped whole, or this read would start in the middle of it and not find "next".
    m = Await(p.ctx, p.conn->ReadMessage());
    ASSERT_TRUE(m.err.Ok()) << m.err.Message();
    EXPECT_EQ(m.data, "next");
  }
}

// A pooled decompressor must not keep input of its last message: one that
// ended early (a final block with bytes behind it) or was abandoned part way.
// zlib is not instrumented, so only the data shows such a fault.
TEST(SocketCompression, APooledDecompressorStartsClean) {
  struct Case {
    const char* name;
    std::string first;  // frame payload
    bool abandon;       // read one byte of it, then drop the reader
  };
  std::string endsEarly;
  {
    z_stream zs{};
    deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(1024, '\0');
    std::string in = "hello";
    zs.next_in = reinterpret_cast<Bytef*>(in.data());
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // Z_FINISH sets the final flag on the last block, so inflate stops there. The 200 bytes added
    // below are then still unread input when the message ends.
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - zs.avail_out);
    deflateEnd(&zs);
    endsEarly = out + std::string(200, 'Z');
  }
  // The text inflates to 3004 bytes, so after the one-byte read below most of the output is still
  // to come.
  std::string longOne = deflateSync(std::string(3000, 'a') + "tail", 1);
  longOne.resize(longOne.size() - 4);
  const std::vector<Case> cases = {
      {"final block with bytes behind it", endsEarly, false},
      {"abandoned part way", longOne, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    compressing(p);
    EXPECT_FALSE(p.peer->WriteNow(MakeFrame({TextMessage, c.first, true, true, 0x40}) + peerCompressed("second")));
    if (c.abandon) {
      auto r = Await(p.ctx, p.conn->NextReader());
      ASSERT_TRUE(r.err.Ok());
      char b[1];
      EXPECT_EQ(Await(p.ctx, r.reader->Read(asio::buffer(b))).n, 1u);
      // Dropping the reader leaves its message unfinished. The read of "second" below must first
      // pass over what remains of it.
      r.reader.reset();
    } else {
      auto m = Await(p.ctx, p.conn->ReadMessage());
      EXPECT_EQ(m.data, "hello") << m.err.Message();
    }
    // Possibly on another connection: the pool is shared.
    Pipe q;
    compressing(q);
    EXPECT_FALSE(q.peer->WriteNow(peerCompressed("third")));
    // Two connections read after the first message, so leftover input shows whether its
    // decompressor is used again by the same connection or by another.
    for (auto* x : {&p, &q}) {
      auto m = Await(x->ctx, x->conn->ReadMessage());
      EXPECT_TRUE(m.err.Ok()) << m.err.Message();
      EXPECT_EQ(m.data, x == &p ? "second" : "third");
    }
  }
}

// zlib counts its input in 32 bits; a larger message must still go out
// whole. The pages are zero pages of the kernel, so this costs no memory.
TEST(SocketCompression, AMessageOf4GiBAndMoreGoesOutWhole) {
  // In 32 bits this size would wrap to 4096, so a length cut to that width would send a message of
  // only 4 KiB.
  const std::size_t size = (std::size_t{1} << 32) + 4096;
  void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (m == MAP_FAILED) GTEST_SKIP() << "this host does not allow a 4 GiB mapping";
  char* data = static_cast<char*>(m);
  const std::string marker = "the end";
  // Writes only at the very end of the mapping. Finding this text last after inflating shows that
  // the final bytes were sent, not merely the right number of zeros.
  std::memcpy(data + size - marker.size(), marker.data(), marker.size());
  Pipe p;
  compressing(p);
  const Error e = Await(p.ctx, p.conn->WriteMessage(BinaryMessage, std::string_view(data, size)));
  // Await has finished the write, so nothing reads the mapping any more. It is released before the
  // assertion, which would otherwise leave it mapped on failure.
  munmap(m, size);
  ASSERT_TRUE(e.Ok()) << e.Message();
  std::string payload;
  for (const auto& f : p.Sent()) payload += f.payload;
  payload += std::string("\x00\x00\xff\xff\x01\x00\x00\xff\xff", 9);
  z_stream zs{};
  ASSERT_EQ(inflateInit2(&zs, -15), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(payload.data());
  // The cast loses nothing here, because the zero pages shrink to a few MiB of compressed data.
  zs.avail_in = static_cast<uInt>(payload.size());
  std::vector<char> out(1 << 20);
  std::string tail;
  int ret;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    ret = inflate(&zs, Z_NO_FLUSH);
    const std::size_t got = out.size() - zs.avail_out;
    tail.append(out.data(), got);
    // Only the last seven bytes are kept from one pass to the next, so the test does not hold 4
    // GiB of output, and a marker split over two passes is still found whole.
    if (tail.size() > marker.size()) tail.erase(0, tail.size() - marker.size());
  } while (ret == Z_OK);
  EXPECT_EQ(ret, Z_STREAM_END);
  EXPECT_EQ(zs.total_out, size);
  EXPECT_EQ(tail, marker);
  inflateEnd(&zs);
}

TEST(TruncWriter, HoldsBackExactlyTheLastFourBytes) {
  // Every split of a 10-byte stream into writes of 1..10 bytes.
  class Sink final : public Writer {
   public:
    // Takes the full write and reports it as done, so the held-back bytes are the only ones
    // missing from got.
    asio::awaitable<IoResult> Write(asio::const_buffer p) override {
      got.append(static_cast<const char*>(p.data()), p.size());
      co_return IoResult{p.size(), {}};
    }
    asio::awaitable<Error> Close() override { co_return Error{}; }
    std::string got;
  };
  const std::string data = "0123456789";
  asio::io_context ctx;
  for (std::size_t step = 1; step <= data.size(); ++step) {
    auto sink = std::make_shared<Sink>();
    truncWriter tw(sink);
    for (std::size_t i = 0; i < data.size(); i += step) {
      // The last piece may be shorter: with step 3 the writes are 3, 3, 3 and 1 bytes. Steps under
      // four also cover writes smaller than the part held back, and step 10 a single write with
      // all of it.
      Await(ctx, tw.Write(asio::buffer(data.data() + i, std::min(step, data.size() - i))));
    }
    EXPECT_EQ(sink->got, "012345") << step;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(tw.held().data()), 4), "6789") << step;
  }
}

TEST(PreparedMessage, OneWireFormPerKindOfConnection) {
  auto pm = NewPreparedMessage(TextMessage, jsonLike(6000));
  Pipe plain1, plain2, zipped;
  compressing(zipped);
  ASSERT_TRUE(Await(plain1.ctx, plain1.conn->WritePreparedMessage(*pm)).Ok());
  ASSERT_TRUE(Await(plain2.ctx, plain2.conn->WritePreparedMessage(*pm)).Ok());
  ASSERT_TRUE(Await(zipped.ctx, zipped.conn->WritePreparedMessage(*pm)).Ok());
  const std::string w1 = plain1.peer->TakeReceived();
  const std::string w2 = plain2.peer->TakeReceived();
  const std::string wz = zipped.peer->TakeReceived();
  // Equal bytes can be expected because server frames carry no masking key, which would differ
  // from frame to frame.
  EXPECT_EQ(w1, w2);
  EXPECT_NE(w1, wz);
  // The plain form is what WriteMessage sends; the compressed one inflates.
  ASSERT_TRUE(Await(plain1.ctx, plain1.conn->WriteMessage(TextMessage, pm->Data())).Ok());
  // TakeReceived emptied the peer above, so this compares just the one message written since.
  EXPECT_EQ(plain1.peer->TakeReceived(), w1);
  auto frames = ParseFrames(wz);
  std::string payload;
  for (const auto& f : frames) payload += f.payload;
  EXPECT_EQ(frames.front().rsv, 0x40);
  EXPECT_EQ(inflateWithTail(payload), pm->Data());
  // The same wire form is reused byte for byte.
  const auto f1 = pm->frame(prepareKey{true, false, 1});
  const auto f2 = pm->frame(prepareKey{true, false, 1});
  EXPECT_EQ(f1.data, f2.data);
  EXPECT_EQ(*f1.data, w1);
}

TEST(PreparedMessage, AFramingErrorReachesEveryCaller) {
  // 3 is a reserved opcode in WebSocket and not a message type, so framing fails. The second pass
  // of the loop checks that the error is given again and not replaced by an empty result.
  auto pm = NewPreparedMessage(3, "x");
  for (int i = 0; i < 2; ++i) {
    const auto f = pm->frame(prepareKey{true, false, 1});
    EXPECT_TRUE(f.err == ErrBadWriteOpCode) << "caller " << i << ": " << f.err.Message();
  }
  Pipe p1, p2;
  EXPECT_TRUE(Await(p1.ctx, p1.conn->WritePreparedMessage(*pm)) == ErrBadWriteOpCode);
  EXPECT_TRUE(Await(p2.ctx, p2.conn->WritePreparedMessage(pm)) == ErrBadWriteOpCode);
  EXPECT_EQ(p1.peer->Buffered() + p2.peer->Buffered(), 0u);
}

// The operation is made first and run later (as a detached co_spawn does),
// after the caller dropped its pointer to the message.
TEST(PreparedMessage, AnOperationRunLaterKeepsItsMessage) {
  for (bool byPointer : {false, true}) {
    SCOPED_TRACE(byPointer);
    Pipe p;
    const std::string text = jsonLike(300);
    auto pm = NewPreparedMessage(TextMessage, text);
    // An awaitable does not start until it is awaited, so the body runs after pm.reset() below.
    // Both overloads must therefore take hold of the message during this call, including the one
    // given only a reference.
    asio::awaitable<Error> op = byPointer ? p.conn->WritePreparedMessage(pm) : p.conn->WritePreparedMessage(*pm);
    pm.reset();
    ASSERT_TRUE(Await(p.ctx, std::move(op)).Ok());
    auto frames = p.Sent();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].payload, text);
  }
}

TEST(PreparedMessage, AnOpenWriterIsFinishedFirst) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed);
    Pipe p;
    if (compressed) compressing(p);
    auto w = Await(p.ctx, p.conn->NextWriter(BinaryMessage));
    ASSERT_TRUE(w.err.Ok());
    ASSERT_TRUE(Await(p.ctx, w.writer->WriteString("first")).err.Ok());
    auto pm = NewPreparedMessage(TextMessage, "second");
    // The open message is ended first, so its frame goes out with fin set and the prepared one
    // follows as a message of its own. The old writer is closed by this, and its late text must
    // not land in either message.
    ASSERT_TRUE(Await(p.ctx, p.conn->WritePreparedMessage(pm)).Ok());
    EXPECT_TRUE(Await(p.ctx, w.writer->WriteString("late")).err == ErrWriteClosed);
    auto frames = p.Sent();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].opcode, BinaryMessage);
    EXPECT_TRUE(frames[0].fin);
    EXPECT_EQ(compressed ? inflateWithTail(frames[0].payload) : frames[0].payload, "first");
    EXPECT_EQ(frames[1].opcode, TextMessage);
    EXPECT_TRUE(frames[1].fin);
    EXPECT_EQ(compressed ? inflateWithTail(frames[1].payload) : frames[1].payload, "second");
  }
}

TEST(PreparedMessage, AClientFormIsMaskedAndAfterCloseNothingIsWritten) {
  auto pm = NewPreparedMessage(BinaryMessage, "payload");
  // With false the Pipe's connection is a client, whose frames must be masked. The payload
  // compared below is the one after unmasking.
  Pipe client(false);
  ASSERT_TRUE(Await(client.ctx, client.conn->WritePreparedMessage(*pm)).Ok());
  auto frames = client.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(frames[0].masked);
  EXPECT_EQ(frames[0].payload, "payload");
  ASSERT_TRUE(Await(client.ctx, client.conn->WriteControl(CloseMessage, "", net::kNoDeadline)).Ok());
  // Throws away the close frame, so that the count at the end covers only what the prepared
  // message might add.
  client.peer->TakeReceived();
  EXPECT_TRUE(Await(client.ctx, client.conn->WritePreparedMessage(*pm)) == ErrCloseSent);
  EXPECT_EQ(client.peer->Buffered(), 0u);
}

}  // namespace
}  // namespace qf::server::socket

namespace qf::server::socket {
namespace {

using qf::testing::Await;
using namespace qf::server::socket::testing;

// The permessage-deflate examples of RFC 7692 section 7.2.3, as a server
// sends them (unmasked), read by a client.
TEST(SocketCompression, RFC7692ExamplesDecompressToHello) {
  // The byte strings contain zeros, so each is built with its length; without it the string would
  // end at the first zero.
  const std::vector<std::pair<std::string, std::string>> vectors = {
      {"7.2.3.1 single frame", std::string("\xc1\x07\xf2\x48\xcd\xc9\xc9\x07\x00", 9)},
      {"7.2.3.1 fragmented", std::string("\x41\x03\xf2\x48\xcd", 5) + std::string("\x80\x04\xc9\xc9\x07\x00", 6)},
      {"7.2.3.3 stored block", std::string("\xc1\x0b\x00\x05\x00\xfa\xff\x48\x65\x6c\x6c\x6f\x00", 13)},
      {"7.2.3.4 BFINAL set", std::string("\xc1\x08\xf3\x48\xcd\xc9\xc9\x07\x00\x00", 10)},
      {"7.2.3.5 two blocks",
       std::string("\xc1\x0d\xf2\x48\x05\x00\x00\x00\xff\xff\xca\xc9\xc9\x07\x00", 15)},
  };
  for (const auto& [name, bytes] : vectors) {
    SCOPED_TRACE(name);
    Pipe client(false);
    client.conn->SetNewDecompressionReader(DecompressNoContextTakeover);
    EXPECT_FALSE(client.peer->WriteNow(bytes));
    // Ends the stream after the example. A reader that wanted more bytes than the message has
    // would get an error here instead of waiting on.
    client.peer->CloseWrite();
    auto m = Await(client.ctx, client.conn->ReadMessage());
    ASSERT_TRUE(m.err.Ok()) << m.err.Message();
    EXPECT_EQ(m.messageType, TextMessage);
    EXPECT_EQ(m.data, "Hello");
  }
  // And the server writes the first example byte for byte.
  Pipe server;
  server.conn->SetNewCompressionWriter(CompressNoContextTakeover);
  ASSERT_TRUE(Await(server.ctx, server.conn->WriteMessage(TextMessage, "Hello")).Ok());
  EXPECT_EQ(server.peer->TakeReceived(), std::string("\xc1\x07\xf2\x48\xcd\xc9\xc9\x07\x00", 9));
}

}  // namespace
}  // namespace qf::server::socket

namespace qf::server::socket {
namespace {

TEST(PreparedMessage, ConcurrentCallersShareOneFraming) {
  auto pm = NewPreparedMessage(TextMessage, std::string(20000, 'z'));
  // Both vectors have their full size before the threads start, and each thread writes only its
  // own index, so no lock is needed. The flags are int because std::vector<bool> packs neighbours
  // into one byte, and threads would then write to the same one.
  std::vector<const std::string*> seen(8);
  std::vector<int> errors(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Even callers ask for the compressed form and odd ones for the plain form, so both are
      // requested at the same time.
      const auto f = pm->frame(prepareKey{true, i % 2 == 0, 1});
      seen[i] = f.data;
      errors[i] = f.err ? 1 : 0;
    });
  }
  // All threads are joined before the results are read.
  for (auto& t : threads) t.join();
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(errors[i], 0);
    // Compares pointers: 0, 2, 4 and 6 must match seen[0], and 1, 3, 5 and 7 must match seen[1].
    // Two framings of one kind would show up as different addresses.
    EXPECT_EQ(seen[i], seen[i % 2]) << i;
  }
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_FALSE(seen[0]->empty());
}

}  // namespace
}  // namespace qf::server::socket
