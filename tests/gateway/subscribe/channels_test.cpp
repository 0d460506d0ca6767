#include "gateway/subscribe/channels.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <gtest/gtest.h>

#include "gateway/subscribe/fake-source.hpp"
#include "lib/logging/log-capture.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/net/run.hpp"

namespace qf::gateway::subscribe {
namespace {

using namespace std::chrono_literals;
using testing::FakeSource;
namespace ex = asio::experimental;

// The queue's next batch; none when it is closed or nothing comes in time.
asio::awaitable<std::optional<Messages>> next(MessageChan& q, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, ec, batch, timerErr] =
      co_await ex::make_parallel_group(q.async_receive(asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1 || ec) co_return std::nullopt;
  co_return std::move(batch);
}

// A push message to the one member `target`.
std::string pushTo(const std::string& target) {
  return R"({"targetType":"MEMBER","targets":[")" + target + R"("]})";
}

// Each batch's messages' targets, in order.
std::vector<std::string> targetsOf(const Messages& batch) {
  std::vector<std::string> out;
  for (const auto& m : batch) out.insert(out.end(), m.Targets.begin(), m.Targets.end());
  return out;
}

// The source on a loop of its own, as in the gateway; the test body is the
// consumer on another.
struct Fixture {
  asio::io_context ctx;  // the consumer's: it outlives the queues
  logging::testing::LogCapture log;
  qf::testing::LoopThread loop;
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>(loop.ctx.get_executor());
  Channels channels{source};
};

// Every payload is counted and decoded once; one that is no push message
// is counted, told in one error entry and skipped, and the next is handed
// over.
TEST(Channels, DecodeEachPayloadOnceAndSkipTheUndecodable) {
  Fixture f;
  const metrics::Totals before = metrics::Sum();
  qf::testing::RunLoop(f.ctx, [](Fixture& f) -> asio::awaitable<void> {
    auto q = co_await f.channels.Subscribe("/webapp");
    EXPECT_TRUE(q);
    if (!q) co_return;
    EXPECT_TRUE(co_await f.source->Publish("/webapp", R"({"targetType":"MEMBER","targets":["m1"],"Message":"aGk="})"));
    auto m = co_await next(**q);
    EXPECT_TRUE(m && m->size() == 1 && m->front().TargetType == TargetType::MEMBER &&
                m->front().Targets == std::vector<std::string>{"m1"} && m->front().Message == "hi");
    EXPECT_TRUE(co_await f.source->Publish("/webapp", "[1]"));  // a batch of nothing decodable: no hand-over
    EXPECT_TRUE(co_await f.source->Publish("/webapp", "null"));
    m = co_await next(**q);
    EXPECT_TRUE(m && m->size() == 1 && m->front().Message.empty() && m->front().Targets.empty());
  }(f));
  const metrics::Totals after = metrics::Sum();
  EXPECT_EQ(after[metrics::Counter::PushReceived] - before[metrics::Counter::PushReceived], 3u);
  EXPECT_EQ(after[metrics::Counter::PushUndecodable] - before[metrics::Counter::PushUndecodable], 1u);
  EXPECT_EQ(f.log.Text(),
            "error Subscriber: Cannot unmarshal data[\"[1]\"] of Channel[/webapp] json: cannot decode array into a push "
            "message\n");
  (void)qf::testing::Await(f.ctx, f.source->Stop());
}

// A batch of payloads, whatever its size, reaches the consumer as one
// batch of its decodable messages, in order and each once; a batch with
// nothing decodable hands nothing over.
TEST(Channels, EachBatchGoesOnAsOneBatchInOrder) {
  Fixture f;
  qf::testing::RunLoop(f.ctx, [](Fixture& f) -> asio::awaitable<void> {
    auto q = co_await f.channels.Subscribe("/webapp");
    EXPECT_TRUE(q);
    if (!q) co_return;
    int n = 0;
    for (const std::size_t size : {1, 2, 7, 64, 1000}) {
      SCOPED_TRACE(size);
      Payloads payloads;
      std::vector<std::string> want;
      for (std::size_t i = 0; i < size; ++i) {
        if (size > 2 && i == size / 2) {
          payloads.push_back("not json");
          continue;
        }
        want.push_back("m" + std::to_string(n++));
        payloads.push_back(pushTo(want.back()));
      }
      EXPECT_TRUE(co_await f.source->PublishBatch("/webapp", std::move(payloads)));
      auto batch = co_await next(**q);
      EXPECT_TRUE(batch);
      if (!batch) co_return;
      EXPECT_EQ(targetsOf(*batch), want);
      EXPECT_TRUE(co_await f.source->PublishBatch("/webapp", Payloads(3, "[1]")));
    }
    // Nothing else came between: the next batch is the last one published.
    EXPECT_TRUE(co_await f.source->Publish("/webapp", pushTo("last")));
    auto last = co_await next(**q);
    EXPECT_TRUE(last && targetsOf(*last) == std::vector<std::string>{"last"});
  }(f));
  (void)qf::testing::Await(f.ctx, f.source->Stop());
}

// Unsubscribe closes the message queue at once, though a decoded message
// waits there for the consumer; CloseAll closes every other queue. The
// source's errors come through as they are.
TEST(Channels, UnsubscribeAndCloseAllEndTheQueuesAtOnce) {
  Fixture f;
  qf::testing::RunLoop(f.ctx, [](Fixture& f) -> asio::awaitable<void> {
    auto a = co_await f.channels.Subscribe("a");
    auto b = co_await f.channels.Subscribe("b");
    EXPECT_TRUE(a && b);
    if (!a || !b) co_return;
    auto twice = co_await f.channels.Subscribe("a");
    EXPECT_TRUE(!twice && twice.error().Is<ChannelExistError>());
    EXPECT_EQ(f.channels.GetStatus().channels, 2u);

    EXPECT_TRUE(co_await f.source->Publish("a", "null"));  // taken by the decoding task, not by us
    EXPECT_FALSE(co_await f.channels.Unsubscribe("a"));
    EXPECT_FALSE(co_await next(**a));
    EXPECT_EQ(f.channels.GetStatus().channels, 1u);
    EXPECT_TRUE((co_await f.channels.Unsubscribe("a")).Is<ChannelIsNotExistError>());

    EXPECT_TRUE(co_await f.source->Publish("b", "null"));
    f.channels.CloseAll();
    EXPECT_FALSE(co_await next(**b));
    EXPECT_FALSE(co_await f.source->Stop());
  }(f));
}

}  // namespace
}  // namespace qf::gateway::subscribe
