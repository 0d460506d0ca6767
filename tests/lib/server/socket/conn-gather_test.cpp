// The write side gathering the messages already waiting into one write on the
// raw connection, each still its own frames, in order.
#include "lib/server/socket/gather-conn.hpp"

#include <gtest/gtest.h>

#include "lib/server/socket/frames.hpp"
#include "lib/server/socket/loopback.hpp"
#include "lib/server/socket/server-readwriter.hpp"

namespace qf::server::socket {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The write side over a memory pipe, fed by several writers that all hand
// over at once, as a servlet and a push dispatcher would.
TEST(WriteLoopGathering, MessagesHandedOverTogetherShareWritesAndKeepTheirOrder) {
  constexpr int kSenders = 8;
  constexpr int kEach = 40;
  asio::io_context ctx;
  auto [a, peer] = net::NewMemoryPipe(ctx.get_executor());
  net::MemoryConn* raw = a.get();
  auto conn = NewConn(std::make_unique<GatherConn>(std::move(a)), true, 0, 0);
  auto session = std::make_shared<Session>(std::move(conn), std::make_shared<Settings>());

  RunLoop(ctx, [](asio::io_context& ctx, std::shared_ptr<Session> session) -> asio::awaitable<void> {
    int finished = 0;
    for (int s = 0; s < kSenders; ++s) {
      asio::co_spawn(
          ctx,
          [](std::shared_ptr<Session> session, int s, int& finished) -> asio::awaitable<void> {
            for (int i = 0; i < kEach; ++i) {
              // Every fifth message of sender 0 is too long to gather.
              std::string m = fmt::format("{}:{}", s, i);
              if (s == 0 && i % 5 == 0) m.append(5000, '.');
              EXPECT_TRUE(co_await session->Write(std::move(m)));
            }
            ++finished;
          }(session, s, finished),
          asio::detached);
    }
    EXPECT_TRUE(co_await Eventually([&] { return finished == kSenders; }));
    session->Close(CloseNoStatusReceived, "");  // the write side ends with a close frame
    EXPECT_TRUE(co_await Eventually([&] { return session->Stopped(); }));
  }(ctx, session));

  // Reassemble messages (the long ones arrive as several frames).
  std::vector<std::string> messages;
  std::string current;
  bool sawClose = false;
  for (const auto& f : ParseFrames(peer->TakeReceived())) {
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
  EXPECT_LT(raw->Writes(), kSenders * kEach / 2);
}

}  // namespace
}  // namespace qf::server::socket
