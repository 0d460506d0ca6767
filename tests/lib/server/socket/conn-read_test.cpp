/*
 * Checks the read side of a WebSocket connection by feeding raw frame bytes into one end of a
 * pair, then comparing what the reads return, and what goes back on the wire, with expected
 * values. Frames are queued before a read is awaited, since nothing else writes while it runs.
 * Most tests use Pipe, whose raw side can cut reads into pieces or fail a chosen one. The last two
 * use StreamPipe, a real socket pair, because TryReadMessage takes only what has already arrived.
 * Header parsing is also tested alone, without a connection.
 */
#include "lib/server/socket/buff-reader.hpp"
#include "lib/server/socket/frame.hpp"

#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "lib/net/run.hpp"
#include "lib/net/tcp-conn.hpp"
#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/frames.hpp"

namespace qf::server::socket {
namespace {

using qf::testing::Await;
using namespace qf::server::socket::testing;

// The simplest exchange: Pipe defaults to the server role and Frame to a final, masked frame. A
// plain data message must cause no answer on the wire.
TEST(SocketRead, MaskedTextFrameYieldsItsPayload) {
  Pipe p;
  EXPECT_FALSE(p.peer->WriteNow(Frame(TextMessage, "Hello")));
  auto m = Await(p.ctx, p.conn->ReadMessage());
  ASSERT_TRUE(m.err.Ok()) << m.err.Message();
  EXPECT_EQ(m.messageType, TextMessage);
  EXPECT_EQ(m.data, "Hello");
  EXPECT_TRUE(p.Sent().empty());
}

// Each stream breaks the protocol at its last frame; the connection answers
// with close 1002 carrying the reason and reports it with the prefix.
TEST(SocketRead, ProtocolErrorsCloseWith1002AndTheirReason) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  // Values sit just past the allowed ranges: a ping of 126 bytes is one over the limit of 125, and
  // 2999 and 5000 lie on either side of 3000 to 4999. In "length top bit" the second byte 0xff
  // means masked with a 64-bit length, whose first byte 0x80 sets the forbidden top bit. That
  // string is built with an explicit size of 10 because its zero bytes would otherwise end it.
  const std::vector<Case> cases = {
      {"unmasked", Frame(TextMessage, "Hello", true, false), "incorrect mask flag"},
      {"rsv2", MakeFrame({TextMessage, "x", true, true, 0x20}), "unexpected reserved bits 0x20"},
      {"rsv1 without decompressor", MakeFrame({TextMessage, "x", true, true, 0x40}), "unexpected reserved bits 0x40"},
      {"rsv all", MakeFrame({TextMessage, "x", true, true, 0x70}), "unexpected reserved bits 0x70"},
      {"opcode 3", Frame(3, "x"), "unknown opcode 3"},
      {"opcode 11", Frame(11, ""), "unknown opcode 11"},
      {"ping too long", Frame(PingMessage, std::string(126, 'p')), "control frame length > 125"},
      {"ping not final", Frame(PingMessage, "p", false), "control frame not final"},
      {"continuation first", Frame(ContinuationFrame, "x"), "continuation after final message frame"},
      {"start inside message", Frame(TextMessage, "a", false) + Frame(TextMessage, "b"),
       "message start before final message frame"},
      {"close code 1005", Frame(CloseMessage, CloseBody(1005)), "invalid close code"},
      {"close code 1006", Frame(CloseMessage, CloseBody(1006)), "invalid close code"},
      {"close code 1015", Frame(CloseMessage, CloseBody(1015)), "invalid close code"},
      {"close code 1004", Frame(CloseMessage, CloseBody(1004)), "invalid close code"},
      {"close code 2999", Frame(CloseMessage, CloseBody(2999)), "invalid close code"},
      {"close code 5000", Frame(CloseMessage, CloseBody(5000)), "invalid close code"},
      {"close code 0", Frame(CloseMessage, CloseBody(0)), "invalid close code"},
      {"close reason not utf8", Frame(CloseMessage, CloseBody(1000, "\xff\xfe")),
       "invalid utf8 payload in close frame"},
      {"close reason surrogate", Frame(CloseMessage, CloseBody(1000, "\xed\xa0\x80")),
       "invalid utf8 payload in close frame"},
      {"length top bit", std::string("\x81\xff\x80\x00\x00\x00\x00\x00\x00\x00", 10) + "abcd",
       "invalid payload length"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    EXPECT_FALSE(p.peer->WriteNow(c.bytes));
    auto m = Await(p.ctx, p.conn->ReadMessage());
    // A fault inside a started message comes from its reader.
    EXPECT_EQ(m.messageType, c.name == "start inside message" ? TextMessage : NoFrame);
    // The prefix belongs to the local error only; the close frame checked below carries the bare
    // reason.
    EXPECT_EQ(m.err.Message(), "websocket: " + c.reason);
    auto sent = p.Sent();
    // Guards the sent[0] accesses, and also proves that one fault causes a single close frame.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, CloseMessage);
    EXPECT_TRUE(sent[0].fin);
    EXPECT_FALSE(sent[0].masked);
    EXPECT_EQ(sent[0].payload, CloseBody(CloseProtocolError, c.reason));
    // The failure is final and nothing more is sent.
    auto again = Await(p.ctx, p.conn->ReadMessage());
    // The stored error itself comes back, so callers can compare it with the first one.
    EXPECT_TRUE(again.err == m.err);
    EXPECT_TRUE(p.Sent().empty());
  }
}

// A close payload starts with a two-byte code. With fewer bytes, as in the empty and the one-byte
// case, the reader reports 1005 and the reply has an empty body, because 1005 may not appear on
// the wire. Otherwise the reply repeats the code but drops the text: 1000 with "bye" is answered
// by 1000 alone.
TEST(SocketRead, ClosePayloadsAndTheirCodes) {
  struct Case {
    std::string payload;
    int code;
    std::string text;
    std::string reply;  // the default handler's close reply
    std::string message;
  };
  const std::vector<Case> cases = {
      {CloseBody(1000, "bye"), 1000, "bye", CloseBody(1000), "socket: close 1000 (normal): bye"},
      {"", 1005, "", "", "socket: close 1005 (no status)"},
      {"\x03", 1005, "", "", "socket: close 1005 (no status)"},
      {CloseBody(3000), 3000, "", CloseBody(3000), "socket: close 3000"},
      {CloseBody(4999, "x"), 4999, "x", CloseBody(4999), "socket: close 4999: x"},
      {CloseBody(1001), 1001, "", CloseBody(1001), "socket: close 1001 (going away)"},
      {CloseBody(1013, "\xc3\xa9"), 1013, "\xc3\xa9", CloseBody(1013), "socket: close 1013: \xc3\xa9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    Pipe p;
    EXPECT_FALSE(p.peer->WriteNow(Frame(CloseMessage, c.payload)));
    auto m = Await(p.ctx, p.conn->ReadMessage());
    // The typed error gives code and text separately, while Message() joins them with a name for
    // some codes: 1000 shows "(normal)", 3000 shows none.
    const auto* ce = m.err.As<CloseError>();
    ASSERT_NE(ce, nullptr) << m.err.Message();
    EXPECT_EQ(ce->Code, c.code);
    EXPECT_EQ(ce->Text, c.text);
    EXPECT_EQ(m.err.Message(), c.message);
    auto sent = p.Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, CloseMessage);
    EXPECT_EQ(sent[0].payload, c.reply);
    // The reply was a close frame: the write side is done.
    EXPECT_TRUE(Await(p.ctx, p.conn->WriteMessage(TextMessage, "late")) == ErrCloseSent);
  }
}

// A handler set by the caller takes the place of the default one, so no close reply goes out
// unless the handler writes it. The error it returns becomes the result of the read in place of a
// CloseError.
TEST(SocketRead, ReplacedCloseHandlerSeesCodeAndTextAndCanFailTheRead) {
  Pipe p;
  int gotCode = 0;
  std::string gotText;
  const Error mine = Error::New("mine");
  p.conn->SetCloseHandler([&](int code, std::string text) -> asio::awaitable<Error> {
    gotCode = code;
    gotText = text;
    co_return mine;
  });
  EXPECT_FALSE(p.peer->WriteNow(Frame(CloseMessage, CloseBody(1000, "abc"))));
  auto m = Await(p.ctx, p.conn->ReadMessage());
  EXPECT_EQ(gotCode, 1000);
  EXPECT_EQ(gotText, "abc");
  EXPECT_TRUE(m.err == mine);
  EXPECT_TRUE(p.Sent().empty());
}

// The pong is written from inside ReadMessage while the message is still unfinished. The ping's
// payload must come back unchanged and must not leak into the text being joined.
TEST(SocketRead, FragmentsWithAPingBetweenAreOneMessageAndThePingIsAnswered) {
  Pipe p;
  EXPECT_FALSE(p.peer->WriteNow(Frame(TextMessage, "Hel", false) + Frame(PingMessage, "are you there") +
                                Frame(ContinuationFrame, "lo, ", false) + Frame(ContinuationFrame, "world")));
  auto m = Await(p.ctx, p.conn->ReadMessage());
  ASSERT_TRUE(m.err.Ok()) << m.err.Message();
  EXPECT_EQ(m.messageType, TextMessage);
  EXPECT_EQ(m.data, "Hello, world");
  auto sent = p.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, PongMessage);
  EXPECT_EQ(sent[0].payload, "are you there");
}

TEST(SocketRead, ByteByBytePiecesReadLikeWholeFrames) {
  // Every length form, control frames between, a fragmented binary message.
  const std::string big(70000, 'b');
  const std::string mid(300, 'm');
  // Seven frames make four messages: the pong and the ping yield none, and the two parts of big,
  // 1000 and 69000 bytes, are joined. The ping between those parts checks that the fragment state
  // survives a control frame.
  const std::string stream = Frame(TextMessage, "short") + Frame(PongMessage, "") + Frame(BinaryMessage, mid) +
                             Frame(BinaryMessage, big.substr(0, 1000), false) + Frame(PingMessage, "x") +
                             Frame(ContinuationFrame, big.substr(1000)) + Frame(TextMessage, "");
  // Small pieces split headers as well as payloads; with 1, every multi-byte length and mask
  // arrives over several reads.
  for (std::size_t piece : {1, 3, 13, 4096}) {
    SCOPED_TRACE(piece);
    Pipe p(true, 128);
    // One entry per stream byte is enough for any piece size, since even one-byte reads need no
    // more than stream.size() of them.
    p.raw->SetReadPieces(std::vector<std::size_t>(stream.size(), piece));
    EXPECT_FALSE(p.peer->WriteNow(stream));
    // Ends the stream after the last frame, which is what lets the endless loop below finish, with
    // the 1006 error.
    p.peer->CloseWrite();
    std::vector<std::pair<int, std::string>> got;
    for (;;) {
      auto m = Await(p.ctx, p.conn->ReadMessage());
      if (m.err) {
        EXPECT_TRUE(m.err == ErrUnexpectedEOFClose) << m.err.Message();
        break;
      }
      got.emplace_back(m.messageType, m.data);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], (std::pair<int, std::string>{TextMessage, "short"}));
    EXPECT_EQ(got[1], (std::pair<int, std::string>{BinaryMessage, mid}));
    EXPECT_EQ(got[2].second, big);
    EXPECT_EQ(got[3], (std::pair<int, std::string>{TextMessage, ""}));
  }
}

// Lengths up to 125 fit in the second header byte, 126 to 65535 take two extra bytes and 65536
// upwards takes eight. The values lie on both sides of each switch, plus the empty payload.
TEST(SocketRead, LengthFormsAreReadAtTheirBoundaries) {
  for (std::size_t n : {0, 125, 126, 65535, 65536}) {
    SCOPED_TRACE(n);
    Pipe p;
    std::string payload(n, '\0');
    // Position-dependent bytes, so that a header misread by even one byte changes the payload
    // seen.
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    EXPECT_FALSE(p.peer->WriteNow(Frame(BinaryMessage, payload)));
    auto m = Await(p.ctx, p.conn->ReadMessage());
    ASSERT_TRUE(m.err.Ok());
    EXPECT_EQ(m.data, payload);
  }
}

TEST(SocketRead, ReadLimitAcceptsExactlyTheLimitAndClosesWith1009Above) {
  struct Case {
    std::string name;
    std::string stream;
    bool ok;
  };
  const std::string k4(4096, 'a');
  // Fragments count together: 4000 + 96 is exactly 4096 and passes, while 2000 + 2000 + 97 is 4097
  // and fails although each fragment is well below the limit.
  const std::vector<Case> cases = {
      {"exactly", Frame(TextMessage, k4), true},
      {"exactly in fragments", Frame(TextMessage, k4.substr(0, 4000), false) + Frame(ContinuationFrame, k4.substr(4000)),
       true},
      {"one over", Frame(TextMessage, k4 + "a"), false},
      {"one over in fragments",
       Frame(TextMessage, k4.substr(0, 2000), false) + Frame(ContinuationFrame, k4.substr(0, 2000), false) +
           Frame(ContinuationFrame, k4.substr(0, 97)),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p;
    p.conn->SetReadLimit(4096);
    EXPECT_FALSE(p.peer->WriteNow(c.stream));
    auto m = Await(p.ctx, p.conn->ReadMessage());
    auto sent = p.Sent();
    if (c.ok) {
      EXPECT_TRUE(m.err.Ok()) << m.err.Message();
      EXPECT_EQ(m.data.size(), 4096u);
      EXPECT_TRUE(sent.empty());
    } else {
      EXPECT_TRUE(m.err == ErrReadLimit) << m.err.Message();
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].opcode, CloseMessage);
      // This close carries code 1009 without a reason text, unlike the protocol errors above.
      EXPECT_EQ(sent[0].payload, CloseBody(CloseMessageTooBig));
    }
  }
  // The limit counts each message on its own.
  Pipe p;
  // The two messages come to 20 bytes, so a count carried over from the first would make the
  // second one fail.
  p.conn->SetReadLimit(10);
  EXPECT_FALSE(p.peer->WriteNow(Frame(TextMessage, "0123456789") + Frame(TextMessage, "0123456789")));
  EXPECT_TRUE(Await(p.ctx, p.conn->ReadMessage()).err.Ok());
  EXPECT_TRUE(Await(p.ctx, p.conn->ReadMessage()).err.Ok());
}

TEST(SocketRead, StreamEndingInsideOrBetweenFramesIsAnAbnormalClosure) {
  // A two-byte header, four mask bytes and eight payload bytes make 14. Cuts 0 to 5 leave the
  // header incomplete, so NextReader fails; cuts 6 to 13 get past it, and the failure comes from
  // the message reader.
  const std::string whole = Frame(TextMessage, "abcdefgh");
  for (std::size_t cut = 0; cut < whole.size(); ++cut) {
    SCOPED_TRACE(cut);
    Pipe p;
    EXPECT_FALSE(p.peer->WriteNow(whole.substr(0, cut)));
    p.peer->CloseWrite();
    auto nr = Await(p.ctx, p.conn->NextReader());
    Error err = nr.err;
    if (!err) {
      // The header arrived: the message reader meets the end.
      char buf[16];
      IoResult r;
      do {
        // Payload that did arrive may be returned first, so reading goes on until the error shows.
        r = Await(p.ctx, nr.reader->Read(asio::buffer(buf)));
      } while (!r.err);
      err = r.err;
    }
    EXPECT_TRUE(err == ErrUnexpectedEOFClose) << err.Message();
    EXPECT_EQ(err.Message(), "socket: close 1006 (abnormal closure): unexpected EOF");
    // The list names the codes the caller expects: 1006 is in the first list, so it is not
    // unexpected, but it is missing from the second.
    EXPECT_FALSE(IsUnexpectedCloseError(err, {CloseGoingAway, CloseAbnormalClosure}));
    EXPECT_TRUE(IsUnexpectedCloseError(err, {CloseNormalClosure}));
  }
  // An error that is not a CloseError gives false, even with an empty list.
  EXPECT_FALSE(IsUnexpectedCloseError(ErrEOF, {}));
}

// Asking for the next reader skips whatever was left unread of the first message. The earlier
// reader then reports a normal end with no bytes, and must not take any of the second message.
TEST(SocketRead, OldMessageReaderReadsAsEnded) {
  Pipe p;
  EXPECT_FALSE(p.peer->WriteNow(Frame(TextMessage, "first") + Frame(TextMessage, "second")));
  auto first = Await(p.ctx, p.conn->NextReader());
  ASSERT_TRUE(first.err.Ok());
  auto second = Await(p.ctx, p.conn->NextReader());
  ASSERT_TRUE(second.err.Ok());
  char buf[16];
  auto r = Await(p.ctx, first.reader->Read(asio::buffer(buf)));
  EXPECT_EQ(r.n, 0u);
  EXPECT_TRUE(r.err == ErrEOF);
  r = Await(p.ctx, second.reader->Read(asio::buffer(buf)));
  EXPECT_EQ(std::string(buf, r.n), "second");
}

// The injected error is both temporary and a timeout. The connection hands on a NetError with the
// same text and timeout flag but no longer temporary, so a caller that retries temporary errors
// does not loop on a dead read side.
TEST(SocketRead, TemporaryNetworkErrorsBecomeFinal) {
  Pipe p;
  p.raw->FailRead(0, Error::Make<NetError>("try again", true, true));
  auto m = Await(p.ctx, p.conn->ReadMessage());
  const auto* ne = m.err.As<NetError>();
  ASSERT_NE(ne, nullptr);
  EXPECT_EQ(m.err.Message(), "try again");
  EXPECT_FALSE(ne->Temporary());
  EXPECT_TRUE(ne->Timeout());
}

TEST(SocketRead, PingHandlerFailureEndsTheReadButCloseSentDoesNot) {
  Pipe p;
  // After a close frame went out, the pong cannot be sent; that is not a
  // read failure.
  ASSERT_TRUE(Await(p.ctx, p.conn->WriteControl(CloseMessage, CloseBody(1000), net::kNoDeadline)).Ok());
  EXPECT_FALSE(p.peer->WriteNow(Frame(PingMessage, "p") + Frame(TextMessage, "after")));
  auto m = Await(p.ctx, p.conn->ReadMessage());
  ASSERT_TRUE(m.err.Ok()) << m.err.Message();
  EXPECT_EQ(m.data, "after");

  Pipe q;
  const Error boom = Error::New("boom");
  // Here the pong is the first write and fails with an ordinary error, which, unlike the refusal
  // after a close, ends the read before "after" is reached.
  q.raw->FailWrite(0, boom);
  EXPECT_FALSE(q.peer->WriteNow(Frame(PingMessage, "p") + Frame(TextMessage, "after")));
  EXPECT_TRUE(Await(q.ctx, q.conn->ReadMessage()).err == boom);
}

TEST(SocketRead, ReadJSONDecodesOneValueAndReportsAnEmptyMessage) {
  Pipe p;
  // Seven messages, read in order by the calls below: a full value, three that end before a value
  // is complete (empty, blanks, "[1,"), a number, a value with trailing text, and a malformed
  // array.
  EXPECT_FALSE(p.peer->WriteNow(Frame(TextMessage, R"({"a":[1,2.5,"x"]})") + Frame(TextMessage, "") +
                                Frame(TextMessage, "  ") + Frame(TextMessage, "[1,") + Frame(TextMessage, "42") +
                                Frame(TextMessage, "{\"k\":2} rest") + Frame(TextMessage, "[1,]")));
  boost::json::value v;
  ASSERT_TRUE(Await(p.ctx, p.conn->ReadJSON(v)).Ok());
  EXPECT_EQ(v.at("a").at(1).as_double(), 2.5);
  EXPECT_EQ(v.at("a").at(2).as_string(), "x");
  EXPECT_TRUE(Await(p.ctx, p.conn->ReadJSON(v)) == ErrUnexpectedEOF);
  EXPECT_TRUE(Await(p.ctx, p.conn->ReadJSON(v)) == ErrUnexpectedEOF);
  EXPECT_TRUE(Await(p.ctx, p.conn->ReadJSON(v)) == ErrUnexpectedEOF);
  // The three failures before this were about message content only, so the connection can still
  // read the next message.
  ASSERT_TRUE(Await(p.ctx, p.conn->ReadJSON(v)).Ok());
  EXPECT_EQ(v.as_int64(), 42);
  // One value is taken; what follows it in the message is left unread.
  ASSERT_TRUE(Await(p.ctx, p.conn->ReadJSON(v)).Ok());
  EXPECT_EQ(v.at("k").as_int64(), 2);
  // "[1,]" is wrong in itself instead of cut short, so it must give a different error from the
  // incomplete ones.
  const Error bad = Await(p.ctx, p.conn->ReadJSON(v));
  EXPECT_TRUE(bad);
  EXPECT_FALSE(bad == ErrUnexpectedEOF);
}

// Guards against callers that loop on a failed connection without looking at the error. The limit
// is on the number of calls: 999 return the stored error, the 1000th ends the process.
TEST(SocketReadDeathTest, RepeatedReadOnAFailedConnectionEndsTheProcess) {
  auto readFailed = [](int times) {
    Pipe p;
    p.peer->CloseWrite();
    for (int i = 0; i < times; ++i) {
      auto m = Await(p.ctx, p.conn->ReadMessage());
      // Aborts without the expected text, so a wrong error inside the EXPECT_DEATH child cannot
      // pass for the intended end.
      if (!(m.err == ErrUnexpectedEOFClose)) std::abort();
    }
  };
  readFailed(999);  // the call that met the failure counts as the first
  // The statement runs in a child process, so this test process lives on.
  EXPECT_DEATH(readFailed(1000), "repeated read on failed websocket connection");
}

// The need value is the total header size known so far, not the bytes still missing. For 81 85 it
// is 2 + 4 mask bytes = 6. For 82 fe it is first 4, to get the 16-bit length, and then 8 with the
// mask. An unmasked 64-bit length needs 2 + 8 = 10. In the last case the missing mask bit is not
// yet reported: the parser asks for the length bytes first.
TEST(FrameHeader, AsksForExactlyTheBytesItNeeds) {
  struct Case {
    std::string bytes;
    bool isServer;
    HeaderStatus status;
    std::size_t need;
  };
  const std::vector<Case> cases = {
      {"", true, HeaderStatus::needMore, 2},
      {"\x81", true, HeaderStatus::needMore, 2},
      {"\x81\x85", true, HeaderStatus::needMore, 6},
      {std::string("\x81\x85\x01\x02\x03\x04", 6), true, HeaderStatus::ok, 6},
      {"\x82\xfe", true, HeaderStatus::needMore, 4},
      {std::string("\x82\xfe\x01\x00", 4), true, HeaderStatus::needMore, 8},
      {"\x82\x7f", false, HeaderStatus::needMore, 10},
      {std::string("\x82\x7f\0\0\0\0\0\1\0\0", 10), false, HeaderStatus::ok, 10},
      // A fault in the first two bytes is reported without waiting for more.
      {"\xc1\xfe", true, HeaderStatus::protocolError, 0},
      {"\x81\x7e", true, HeaderStatus::needMore, 4},
  };
  for (const auto& c : cases) {
    FrameHeader h;
    const auto r = parseFrameHeader(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size()),
        c.isServer, true, false, h);
    EXPECT_EQ(r.status, c.status) << c.bytes.size();
    if (c.status != HeaderStatus::protocolError) {
      // Skipped for protocol errors, where no further bytes are wanted.
      EXPECT_EQ(r.need, c.need);
    }
    if (c.status == HeaderStatus::ok) {
      // On success the header size equals need, which is where the payload begins.
      EXPECT_EQ(h.size, c.need);
    }
  }
}

}  // namespace
}  // namespace qf::server::socket

namespace qf::server::socket {
namespace {

using qf::testing::Await;
using namespace qf::server::socket::testing;

// Moves the failure one raw read further each round, so it hits headers, payloads, the ping and
// the gaps between frames. The stream has 308 + 7 + 208 = 523 bytes, so with at most 7 bytes a
// read it takes at least 75 reads to deliver.
TEST(SocketRead, EveryFailedRawReadEndsTheReadSideWithThatError) {
  const std::string stream = Frame(TextMessage, std::string(300, 'a'), false) + Frame(PingMessage, "p") +
                             Frame(ContinuationFrame, std::string(200, 'b'));
  // Has no upper bound: the loop ends once the message completes before read n is reached, or on a
  // failed assertion.
  for (int n = 0;; ++n) {
    SCOPED_TRACE(n);
    Pipe p(true, 128);
    p.raw->SetReadPieces(std::vector<std::size_t>(stream.size(), 7));
    p.raw->FailRead(n, Error::Make<NetError>("reset", false, false));
    EXPECT_FALSE(p.peer->WriteNow(stream));
    auto m = Await(p.ctx, p.conn->ReadMessage());
    if (m.err.Ok()) {
      // n is past the last read the message needed.
      EXPECT_EQ(m.data, std::string(300, 'a') + std::string(200, 'b'));
      // Makes sure that a fair number of failing positions were really tried before the first
      // success.
      EXPECT_GT(n, 10);
      break;
    }
    EXPECT_EQ(m.err.Message(), "reset");
    // A failed read side keeps its error; a second call returns the same one.
    EXPECT_TRUE(Await(p.ctx, p.conn->ReadMessage()).err == m.err);
  }
}

}  // namespace
}  // namespace qf::server::socket

namespace qf::server::socket {
namespace {

// A server connection over a real stream socket, whose reads without
// waiting take what the kernel holds; the peer end is written raw.
struct StreamPipe {
  StreamPipe() : peer(ctx) {
    asio::local::stream_protocol::socket mine(ctx);
    // Both sockets are connected on return. release() then gives up the descriptor of mine, so the
    // connection becomes its only owner and the local socket's destructor does not close it.
    asio::local::connect_pair(mine, peer);
    conn = NewConn(net::NewTcpConn(net::TcpConn::Socket(ctx, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM),
                                                        mine.release())),
                   true, 0, 0);
  }
  // Blocks until everything is written, so the bytes are already waiting in the kernel when a
  // synchronous read follows.
  void Send(const std::string& bytes) { asio::write(peer, asio::buffer(bytes)); }
  // Reads only what is available now. The empty check matters because read_some on this blocking
  // socket would otherwise wait for data.
  std::vector<WireFrame> Sent() {
    std::string got(peer.available(), '\0');
    if (!got.empty()) peer.read_some(asio::buffer(got));
    return ParseFrames(got);
  }
  // Declared first and so destroyed last: the peer socket and the connection both depend on it.
  asio::io_context ctx;
  asio::local::stream_protocol::socket peer;
  std::shared_ptr<SocketConn> conn;
};

// The synchronous read takes only a final, uncompressed message that has
// arrived whole; anything else is left untouched for ReadMessage, which
// then gives what it always gives.
TEST(SocketRead, TryReadMessageTakesOnlyAWholeSimpleMessageAndLeavesTheRestToReadMessage) {
  // With 6 header bytes the frame is 106 bytes long, so cutting it at 50 delivers the whole header
  // but only 44 of the 100 payload bytes.
  const std::string big(100, 'x');
  const std::string bigFrame = Frame(TextMessage, big);
  struct Case {
    const char* name;
    std::string first;  // arrives before the synchronous read
    std::string later;  // arrives after it
    std::int64_t limit;
    bool taken;
    std::string data;  // of the message, either way
    bool fails;        // ReadMessage ends with an error instead
  } cases[] = {
      {"whole", Frame(TextMessage, "hello"), "", 0, true, "hello", false},
      {"nothing yet", "", Frame(TextMessage, "late"), 0, false, "late", false},
      {"ping first", Frame(PingMessage, "p") + Frame(TextMessage, "after"), "", 0, false, "after", false},
      {"fragmented", Frame(TextMessage, "ab", false) + Frame(ContinuationFrame, "cd"), "", 0, false, "abcd", false},
      {"half arrived", bigFrame.substr(0, 50), bigFrame.substr(50), 0, false, big, false},
      {"above the limit", Frame(TextMessage, big), "", 10, false, "", true},
      {"unmasked", Frame(TextMessage, "plain", true, false), "", 0, false, "", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamPipe p;
    // In this table 0 means that no limit is set.
    if (c.limit > 0) p.conn->SetReadLimit(c.limit);
    if (!c.first.empty()) p.Send(c.first);
    ReadMessageResult m;
    // Stops the test on a mismatch, because the code below picks its source for m by c.taken.
    ASSERT_EQ(p.conn->TryReadMessage(m), c.taken);
    // Sent only after the synchronous attempt, so that attempt really meets missing or
    // half-arrived data.
    if (!c.later.empty()) p.Send(c.later);
    // Must find the stream as if the attempt had never been made. The too-long and the unmasked
    // frame are therefore reported here, as errors, and not by TryReadMessage.
    if (!c.taken) m = Await(p.ctx, p.conn->ReadMessage());
    EXPECT_EQ(static_cast<bool>(m.err), c.fails) << m.err.Message();
    if (!c.fails) {
      EXPECT_EQ(m.messageType, TextMessage);
      EXPECT_EQ(m.data, c.data);
    }
  }
}

// Messages taken one after the other, synchronously and not, stay whole and
// in order, and a control frame between them is handled as always.
TEST(SocketRead, TryReadMessageAndReadMessageTakeTurns) {
  StreamPipe p;
  // All four frames are sent at once, so the first synchronous read may already pull in bytes of
  // later frames; these must be kept for the calls that follow.
  p.Send(Frame(TextMessage, "one") + Frame(BinaryMessage, "two") + Frame(PingMessage, "") + Frame(TextMessage, "three"));
  ReadMessageResult m;
  ASSERT_TRUE(p.conn->TryReadMessage(m));
  EXPECT_EQ(m.data, "one");
  ASSERT_TRUE(p.conn->TryReadMessage(m));
  EXPECT_EQ(m.data, "two");
  EXPECT_EQ(m.messageType, BinaryMessage);
  ASSERT_FALSE(p.conn->TryReadMessage(m));  // the ping comes first
  // Answers the ping on its way and carries on to the next data message.
  m = Await(p.ctx, p.conn->ReadMessage());
  EXPECT_FALSE(m.err);
  EXPECT_EQ(m.data, "three");
  // The refused attempt must not have answered the ping as well, so exactly one pong is expected.
  auto sent = p.Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].opcode, PongMessage);
  // With nothing left to read it returns false at once instead of waiting.
  EXPECT_FALSE(p.conn->TryReadMessage(m));
}

}  // namespace
}  // namespace qf::server::socket
