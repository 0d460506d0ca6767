#include "push/push-subscriber.hpp"

#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

#include "gateway/external/redis/redis-server.hpp"
#include "gateway/external/redis/client.hpp"
#include "lib/logging/log-capture.hpp"
#include "lib/net/run.hpp"

namespace qf::app::push {
namespace {

using namespace std::chrono_literals;
namespace external = gateway::external::redis;
using external::testing::RedisServer;

TEST(SubscribePackage, WithoutARedisPoolTheStartEnds) {
  logging::testing::LogCapture log;
  asio::io_context ctx;
  PushSubscriber push;
  EXPECT_EXIT(qf::testing::Await(ctx, push.Start(nullptr)), ::testing::ExitedWithCode(2),
              R"(the "external.redis" section is missing)");
}

// The subscriber lives on a loop of its own: the test's loop only
// subscribes and takes messages. Stop closes the queue and gives
// the connection back.
TEST(SubscribePackage, StartsOnItsOwnLoopAndStops) {
  logging::testing::LogCapture log;
  RedisServer server;
  const config::external::Redis section{"tcp", server.Address()};
  auto pool = external::NewClient(&section);
  PushSubscriber push;
  asio::io_context ctx;
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    co_await push.Start(pool);
    auto s = push.Running();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_NE(s->GetExecutor(), asio::any_io_executor(ctx.get_executor()));
    EXPECT_EQ(pool->ActiveCount(), 1u);
    auto q = co_await s->Subscribe("/webapp");
    EXPECT_TRUE(q);
    if (!q) co_return;
    s.reset();
    while (server.Publish("/webapp", R"({"targets":["s1"],"Message":"aGk="})") == 0) co_await qf::testing::Sleep(5ms);
    auto [ec, m] = co_await (*q)->async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_EQ(m.Message, "hi");

    co_await push.Stop();
    EXPECT_FALSE(push.Running());
    auto [closed, none] = co_await (*q)->async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_EQ(closed, asio::experimental::error::channel_closed);
    EXPECT_EQ(pool->ActiveCount(), 0u);
    co_await push.Stop();  // nothing left to stop
  }());
  (void)pool->Close();
  EXPECT_EQ(log.Text(), "info Redis: initialized [tcp:" + server.Address() + "]\n");
}

// A Redis server that cannot be reached does not stop the start: the
// failure shows on the first Subscribe.
TEST(SubscribePackage, UnreachableRedisShowsOnTheFirstSubscribe) {
  logging::testing::LogCapture log;
  RedisServer server;
  const config::external::Redis section{"tcp", server.Address()};
  server.Kill();
  auto pool = external::NewClient(&section);
  PushSubscriber push;
  asio::io_context ctx;
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    co_await push.Start(pool);
    auto q = co_await push.Running()->Subscribe("/webapp");
    EXPECT_FALSE(q);
    if (!q) {
      EXPECT_EQ(q.error().Message(), "dial tcp " + server.Address() + ": connect: Connection refused");
    }
    co_await push.Stop();
  }());
  (void)pool->Close();
}

}  // namespace
}  // namespace qf::app::push
