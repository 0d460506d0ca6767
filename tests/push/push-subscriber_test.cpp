#include "push/push-subscriber.hpp"

#include <boost/asio/as_tuple.hpp>
#include <gtest/gtest.h>

#include "gateway/external/redis/redis-server.hpp"
#include "gateway/external/redis/client.hpp"
#include "gateway/subscribe/fake-source.hpp"
#include "gateway/subscribe/redis/redis.hpp"
#include "lib/logging/log-capture.hpp"
#include "lib/net/run.hpp"

namespace qf::app::push {
namespace {

using namespace std::chrono_literals;
namespace external = gateway::external::redis;
namespace subscribe = gateway::subscribe;
using external::testing::RedisServer;
using subscribe::testing::FakeSource;

asio::awaitable<std::shared_ptr<subscribe::Source>> redisOn(std::shared_ptr<external::Client> pool,
                                                             asio::any_io_executor ex) {
  co_return co_await subscribe::redis::New(std::move(pool), std::move(ex));
}

// The Redis source on `pool`, as the gateway makes it.
PushSubscriber::OpenSource onPool(std::shared_ptr<external::Client> pool) {
  return [pool](asio::any_io_executor ex) { return redisOn(pool, std::move(ex)); };
}

// A source that cannot start fails the start with its error, and nothing
// runs.
TEST(SubscribePackage, ASourceThatCannotStartFailsTheStart) {
  logging::testing::LogCapture log;
  asio::io_context ctx;
  PushSubscriber push;
  PushSubscriber::OpenSource open = [](asio::any_io_executor ex) -> asio::awaitable<std::shared_ptr<subscribe::Source>> {
    auto s = std::make_shared<FakeSource>(std::move(ex));
    s->StartError = Error::New("Fake: cannot start");
    co_return s;
  };
  const Error err = qf::testing::Await(ctx, push.Start(open));
  EXPECT_EQ(err.Message(), "Fake: cannot start");
  EXPECT_FALSE(push.Running());
  EXPECT_FALSE(push.Status());
  qf::testing::Await(ctx, push.Stop());  // nothing to stop
  EXPECT_EQ(log.Text(), "");
}

// The subscriber lives on a loop of its own, or on the one it was given to
// share (a server's only loop): the test's loop only subscribes and takes
// messages. Stop closes the queue and gives the connection back.
void checkStartAndStop(bool shareTheLoop) {
  logging::testing::LogCapture log;
  RedisServer server;
  const config::external::Redis section{"tcp", server.Address()};
  auto pool = *external::NewClient(&section);
  PushSubscriber push;
  asio::io_context ctx;
  if (shareTheLoop) push.ShareLoop(ctx);
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    PushSubscriber::OpenSource open = onPool(pool);
    EXPECT_FALSE(co_await push.Start(std::move(open)));
    auto s = push.Running();
    EXPECT_TRUE(s);
    if (!s) co_return;
    EXPECT_EQ(&asio::query(s->GetExecutor(), asio::execution::context) == &ctx, shareTheLoop);
    EXPECT_EQ(pool->ActiveCount(), 1u);
    auto q = co_await s->Subscribe("/webapp");
    EXPECT_TRUE(q);
    if (!q) co_return;
    s.reset();
    while (server.Publish("/webapp", R"({"targets":["s1"],"Message":"aGk="})") == 0) co_await qf::testing::Sleep(5ms);
    auto [ec, m] = co_await (*q)->async_receive(asio::as_tuple(asio::use_awaitable));
    EXPECT_FALSE(ec);
    EXPECT_TRUE(m.size() == 1 && m[0].Message == "hi");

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

TEST(SubscribePackage, StartsOnItsOwnLoopOrASharedOneAndStops) {
  for (const bool share : {false, true}) {
    SCOPED_TRACE(share);
    checkStartAndStop(share);
  }
}

// A Redis server that cannot be reached does not stop the start: the
// failure shows on the first Subscribe.
TEST(SubscribePackage, UnreachableRedisShowsOnTheFirstSubscribe) {
  logging::testing::LogCapture log;
  RedisServer server;
  const config::external::Redis section{"tcp", server.Address()};
  server.Kill();
  auto pool = *external::NewClient(&section);
  PushSubscriber push;
  asio::io_context ctx;
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    PushSubscriber::OpenSource open = onPool(pool);
    EXPECT_FALSE(co_await push.Start(std::move(open)));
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
