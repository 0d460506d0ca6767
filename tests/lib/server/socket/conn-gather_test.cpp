// Gathered writes: several messages in one write on the raw connection, each
// still its own final frame, in order; and the write loop that uses them.
#include "lib/server/socket/conn.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>

#include "lib/server/socket/frames.hpp"
#include "lib/server/socket/loopback.hpp"
#include "lib/server/socket/server-readwriter.hpp"

namespace qf::server::socket {
namespace {

using namespace testing;
using namespace std::chrono_literals;

template <class F>
void RunPipe(Pipe& p, F body) {
  bool done = false;
  asio::co_spawn(p.ctx, body(p), [&](std::exception_ptr e) {
    done = true;
    if (e) std::rethrow_exception(e);
  });
  p.ctx.run();
  ASSERT_TRUE(done);
}

TEST(WriteGathered, EachMessageIsOneFinalFrameInOrderInOneWrite) {
  // Length forms: empty, the 7-bit maximum, the first 16-bit length, and
  // exactly the write buffer's payload room.
  struct Case {
    int type;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {TextMessage, {"a"}},
      {TextMessage, {"", std::string(125, 'x'), std::string(126, 'y'), "tail"}},
      {BinaryMessage, {std::string("\x00\xff", 2), std::string(4096, 'z')}},
      {TextMessage, std::vector<std::string>(SocketConn::kMaxGathered, "sixteen")},
  };
  for (const auto& c : cases) {
    Pipe p;
    RunPipe(p, [&](Pipe& p) -> asio::awaitable<void> {
      EXPECT_TRUE(p.conn->CanWriteGathered());
      EXPECT_FALSE(co_await p.conn->WriteGathered(c.type, c.messages));
    });
    EXPECT_EQ(p.raw->Writes(), 1);
    const auto frames = p.Sent();
    ASSERT_EQ(frames.size(), c.messages.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(frames[i].fin);
      EXPECT_EQ(frames[i].opcode, c.type);
      EXPECT_EQ(frames[i].rsv, 0);
      EXPECT_FALSE(frames[i].masked);
      EXPECT_EQ(frames[i].payload, c.messages[i]);
      EXPECT_EQ(frames[i].lengthForm, c.messages[i].size() <= 125 ? 7 : 16);
    }
  }
}

TEST(WriteGathered, RefusesWhatItCannotFrameLikeTheWriterAndWritesNothing) {
  struct Case {
    const char* name;
    bool isServer;
    bool compression;
    int type;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {"longer than the write buffer", true, false, TextMessage, {"ok", std::string(4097, 'x')}},
      {"more than kMaxGathered", true, false, TextMessage, std::vector<std::string>(SocketConn::kMaxGathered + 1, "m")},
      {"control opcode", true, false, PingMessage, {"p"}},
      {"client mode", false, false, TextMessage, {"c"}},
      {"write compression on", true, true, TextMessage, {"d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pipe p(c.isServer);
    if (c.compression) p.conn->SetNewCompressionWriter(CompressNoContextTakeover);
    RunPipe(p, [&](Pipe& p) -> asio::awaitable<void> {
      EXPECT_TRUE(co_await p.conn->WriteGathered(c.type, c.messages));
    });
    EXPECT_EQ(p.raw->Writes(), 0);
    EXPECT_TRUE(p.peer->TakeReceived().empty());
  }
}

TEST(WriteGathered, AFailedWriteIsStickyAndAfterACloseFrameNothingMoreGoesOut) {
  Pipe p;
  p.raw->FailWrite(0);
  RunPipe(p, [](Pipe& p) -> asio::awaitable<void> {
    const std::vector<std::string> two = {"a", "b"};
    const Error first = co_await p.conn->WriteGathered(TextMessage, two);
    EXPECT_TRUE(first);
    EXPECT_EQ(co_await p.conn->WriteGathered(TextMessage, two), first);
    EXPECT_EQ(co_await p.conn->WriteMessage(TextMessage, "c"), first);
  });

  Pipe q;
  RunPipe(q, [](Pipe& q) -> asio::awaitable<void> {
    EXPECT_FALSE(co_await q.conn->WriteMessage(CloseMessage, ""));
    const std::vector<std::string> one = {"late"};
    EXPECT_EQ(co_await q.conn->WriteGathered(TextMessage, one), ErrCloseSent);
  });
  const auto frames = q.Sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].opcode, CloseMessage);
}

// The write loop over a memory pipe, fed by several senders that all hand
// over at once, as a servlet and a push dispatcher would.
TEST(WriteLoopGathering, MessagesHandedOverTogetherShareWritesAndKeepTheirOrder) {
  constexpr int kSenders = 8;
  constexpr int kEach = 40;
  Pipe p;
  auto settings = std::make_shared<Settings>();
  auto stop = std::make_shared<StopChan>(p.ctx, 0);
  auto writeDone = std::make_shared<ResultChan>(p.ctx, 0);
  auto write = std::make_shared<MessageChan>(p.ctx, 0);
  asio::co_spawn(p.ctx, connWriteHandler(settings, p.conn, stop, writeDone, write), asio::detached);

  RunPipe(p, [&](Pipe& p) -> asio::awaitable<void> {
    int finished = 0;
    for (int s = 0; s < kSenders; ++s) {
      asio::co_spawn(
          p.ctx,
          [](std::shared_ptr<MessageChan> write, int s, int& finished) -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              // Every fifth message of sender 0 is too long to gather.
              std::string m = fmt::format("{}:{}", s, i);
              if (s == 0 && i % 5 == 0) m.append(5000, '.');
              co_await write->async_send(boost::system::error_code{}, std::move(m), asio::use_awaitable);
            }
            ++finished;
          }(write, s, finished),
          asio::detached);
    }
    EXPECT_TRUE(co_await Eventually([&] { return finished == kSenders; }));
    write->close();  // the loop ends with a close frame
    auto [ec, err] = co_await writeDone->async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_FALSE(err) << err.Message();
  });

  // Reassemble messages (the long ones arrive as several frames).
  std::vector<std::string> messages;
  std::string current;
  bool sawClose = false;
  for (const auto& f : p.Sent()) {
    if (f.opcode == CloseMessage) {
      sawClose = true;
      continue;
    }
    EXPECT_FALSE(sawClose) << "data after the close frame";
    EXPECT_EQ(f.opcode, current.empty() ? TextMessage : ContinuationFrame);
    current += f.payload;
    if (f.fin) messages.push_back(std::move(current)), current.clear();
  }
  EXPECT_TRUE(sawClose);
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kSenders * kEach));
  // Per sender, the order of hand-over is the order on the wire.
  std::vector<int> next(kSenders, 0);
  for (const auto& m : messages) {
    int s = -1, i = -1;
    ASSERT_EQ(std::sscanf(m.c_str(), "%d:%d", &s, &i), 2) << m.substr(0, 20);
    ASSERT_GE(s, 0);
    ASSERT_LT(s, kSenders);
    EXPECT_EQ(i, next[s]++) << "sender " << s;
    EXPECT_EQ(m.size() > 4096, s == 0 && i % 5 == 0);
  }
  // Eight senders waiting at once: far fewer writes than messages.
  EXPECT_LT(p.raw->Writes(), kSenders * kEach / 2);
}

}  // namespace
}  // namespace qf::server::socket
