#include "gateway/subscribe/redis/redis.hpp"

#include <future>
#include <regex>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "gateway/external/redis/fake-redis.hpp"
#include "gateway/external/redis/redis-server.hpp"
#include "gateway/external/redis/redis.hpp"
#include "gateway/subscribe/channels.hpp"
#include "lib/logging/entry-limit.hpp"
#include "lib/logging/log-capture.hpp"
#include "lib/net/run.hpp"

namespace qf::gateway::subscribe::redis {
namespace {

using namespace std::chrono_literals;
using external::redis::Conn;
using external::redis::Pool;
using external::redis::testing::FakeRedis;
using external::redis::testing::RedisServer;
using qf::testing::Sleep;
namespace ex = asio::experimental;

// What the consumer of a queue saw: one hand-over, a batch of messages.
struct Taken {
  bool closed = false;
  bool timedOut = false;
  std::vector<subscribe::Message> messages;
  subscribe::Message message;  // the batch's last
};

asio::awaitable<Taken> take(MessageChan& q, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, ec, batch, timerErr] =
      co_await ex::make_parallel_group(q.async_receive(asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  Taken t;
  if (order[0] == 1) {
    t.timedOut = true;
  } else if (ec || batch.empty()) {
    t.closed = true;
  } else {
    t.message = batch.back();
    t.messages = std::move(batch);
  }
  co_return t;
}

// A payload queue's next batch, decoded as the consumer above the source
// would (a batch of nothing decodable counts as timed out).
asio::awaitable<Taken> take(PayloadChan& q, std::chrono::milliseconds limit = 10s) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto [order, ec, payloads, timerErr] =
      co_await ex::make_parallel_group(q.async_receive(asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  Taken t;
  if (order[0] == 1) {
    t.timedOut = true;
  } else if (ec) {
    t.closed = true;
  } else {
    for (const auto& payload : payloads) {
      if (auto m = DecodeMessage(payload)) t.messages.push_back(std::move(*m));
    }
    if (t.messages.empty()) {
      t.timedOut = true;
    } else {
      t.message = t.messages.back();
    }
  }
  co_return t;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// "Message" of a push message: the Base64 form of "hello".
constexpr const char* kHello = R"({"targetType":"MEMBER","targets":["m1"],"Message":"aGVsbG8="})";

// A subscriber on a loop of its own, its connection from a pool of the
// process's settings, against a real redis-server; the test body runs on
// another loop, as the dispatcher would, and takes the channels' messages
// decoded as the push subscriber hands them over.
class SubscriberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool = Pool::New("tcp", server.Address(), external::redis::kPoolOptions);
    subs = std::make_shared<Subscribers>(loop.ctx.get_executor());
    channels = std::make_unique<Channels>(subs);
    subs->Reconnect = [p = pool](asio::any_io_executor ex) { return p->Borrow(ex); };
    subs->ReconnectBackoff = Backoff{5ms, 20ms};
    subs->Conn = asio::co_spawn(loop.ctx, pool->Borrow(subs->GetExecutor()), asio::use_future).get();
  }
  void TearDown() override {
    (void)asio::co_spawn(ctx, subs->Stop(), asio::use_future);
    ctx.restart();
    ctx.run();
    channels.reset();
    subs.reset();
  }
  void Run(asio::awaitable<void> body) { qf::testing::RunLoop(ctx, std::move(body)); }

  asio::awaitable<std::shared_ptr<MessageChan>> subscribe(std::string channel) {
    auto q = co_await channels->Subscribe(std::move(channel));
    EXPECT_TRUE(q) << (q ? "" : q.error().Message());
    co_return q ? *q : nullptr;
  }
  // The source's own payload queue.
  asio::awaitable<std::shared_ptr<PayloadChan>> subscribeRaw(std::string channel) {
    auto q = co_await subs->Subscribe(std::move(channel));
    EXPECT_TRUE(q) << (q ? "" : q.error().Message());
    co_return q ? *q : nullptr;
  }

  // Publishes until someone receives it: a SUBSCRIBE sent is not yet one
  // the server has carried out.
  asio::awaitable<void> publishToSubscriber(const std::string& channel, const std::string& payload) {
    for (int i = 0; i < 2000; ++i) {
      if (server.Publish(channel, payload) > 0) co_return;
      co_await Sleep(5ms);
    }
    ADD_FAILURE() << "nobody subscribed to " << channel;
  }

  logging::testing::LogCapture log;
  RedisServer server;
  std::shared_ptr<Pool> pool;
  qf::testing::LoopThread loop;
  std::shared_ptr<Subscribers> subs;
  std::unique_ptr<Channels> channels;
  asio::io_context ctx;
};

// The subscribe confirmation comes before the message, so the message
// being the first thing on the queue shows the confirmation gave nothing.
TEST_F(SubscriberTest, HandsOverDecodedMessagesAndIgnoresConfirmations) {
  Run([this]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    co_await publishToSubscriber("/webapp", kHello);
    Taken t = co_await take(*q);
    EXPECT_FALSE(t.closed || t.timedOut);
    EXPECT_EQ(t.message.TargetType, TargetType::MEMBER);
    EXPECT_EQ(t.message.Targets, std::vector<std::string>{"m1"});
    EXPECT_EQ(t.message.Message, "hello");

    // null: an empty push message, handed on.
    EXPECT_EQ(server.Publish("/webapp", "null"), 1);
    t = co_await take(*q);
    EXPECT_FALSE(t.closed || t.timedOut);
    EXPECT_EQ(t.message.TargetType, TargetType::MEMBER_SESSION);
    EXPECT_TRUE(t.message.Targets.empty());
    EXPECT_TRUE(t.message.Message.empty());
    EXPECT_FALSE(t.message.MessageRaw);
    EXPECT_EQ(log.Text(), "");
  }());
}

// One script publishes a burst, which reaches the subscriber in a few reads
// of many replies each: every message in them is handed over once, in
// order, the undecodable one in the middle logged and skipped, and each
// read's replies go on as one batch, so the burst takes far fewer
// hand-overs than it has messages.
TEST_F(SubscriberTest, BurstReadAtOnceIsHandedOverWholeAndInOrder) {
  Run([this]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    co_await publishToSubscriber("/webapp", kHello);
    EXPECT_EQ((co_await take(*q)).message.Message, "hello");
    constexpr int kBurst = 600;
    std::vector<std::string> command{"EVAL", "for i = 1, #ARGV do redis.call('PUBLISH', KEYS[1], ARGV[i]) end return 0",
                                     "1", "/webapp"};
    for (int i = 0; i < kBurst; ++i) {
      command.push_back(i == kBurst / 2 ? "not json"
                                        : R"({"targetType":"MEMBER","targets":["m)" + std::to_string(i) + R"("]})");
    }
    EXPECT_EQ(server.Cli(command), "0\n");
    std::vector<std::string> want, got;
    for (int i = 0; i < kBurst; ++i) {
      if (i != kBurst / 2) want.push_back("m" + std::to_string(i));
    }
    int handOvers = 0;
    while (got.size() < want.size()) {
      Taken t = co_await take(*q);
      EXPECT_FALSE(t.closed || t.timedOut);
      if (t.closed || t.timedOut) break;
      ++handOvers;
      for (const auto& m : t.messages) got.insert(got.end(), m.Targets.begin(), m.Targets.end());
    }
    EXPECT_EQ(got, want);
    // 600 replies of about 60 bytes: a few reads of 16 KiB.
    EXPECT_LE(handOvers, kBurst / 20) << handOvers << " hand-overs";
    EXPECT_EQ(count(log.Text(), "Cannot unmarshal"), 1u) << log.Text();
  }());
}

// A channel the connection was subscribed to behind the subscriber's back
// has no queue: a warn entry, and the loop goes on.
TEST_F(SubscriberTest, MessageOfAChannelWithoutQueueIsLoggedAndDropped) {
  Run([this]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    // Sent on the subscriber's loop, where its own sends go.
    std::shared_ptr<Conn> conn = subs->Conn;
    Error sent = co_await asio::co_spawn(
        subs->GetExecutor(),
        [](std::shared_ptr<Conn> c) -> asio::awaitable<Error> {
          std::vector<std::string> cmd{"SUBSCRIBE", "other"};
          co_return co_await c->Send(std::move(cmd));
        }(conn),
        asio::use_awaitable);
    EXPECT_FALSE(sent);
    co_await publishToSubscriber("other", kHello);
    EXPECT_EQ(server.Publish("/webapp", kHello), 1);
    Taken t = co_await take(*q);
    EXPECT_EQ(t.message.Message, "hello");
    EXPECT_EQ(log.Text(), "warning Subscriber: Channel[other] is not exist\n");
  }());
}

// The subscriber writes a few entries a second about messages it cannot
// serve: a test that wants each one written spreads them out.
asio::awaitable<void> untilTheNextSecond() {
  const auto now = logging::EntryLimit::Clock::now();
  const auto next = std::chrono::ceil<std::chrono::seconds>(now.time_since_epoch() + std::chrono::nanoseconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor, logging::EntryLimit::Clock::time_point(next));
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// Each payload that is no push message gives one error entry (a few a
// second; these come one second's share at a time), and the message after
// it is handled as usual. The entry shows the payload quoted and cut, with
// the decoder's error escaped: a publisher can neither write a line of its
// own nor a line of megabytes.
TEST_F(SubscriberTest, UndecodablePayloadIsLoggedAndTheNextOneHandled) {
  // redis-cli takes the payload as an argument, which the kernel caps.
  const std::string big(100000, 'a');
  struct Case {
    std::string payload, entry;
  };
  const std::string prefix = "error Subscriber: Cannot unmarshal data[";
  const Case cases[] = {
      {"not json", prefix + R"("not json"] of Channel[/webapp] json: invalid character 'o')"},
      {"[1]", prefix + R"("[1]"] of Channel[/webapp] )"},
      {R"("text")", prefix + R"("\"text\""] of Channel[/webapp] )"},
      {"3", prefix + R"("3"] of Channel[/webapp] )"},
      {R"({"targetType":"NOBODY"})", prefix + R"("{\"targetType\":\"NOBODY\"}"] of Channel[/webapp] Invalid EnumType[NOBODY] value)" "\n"},
      {R"({"targetType":1})", prefix + R"("{\"targetType\":1}"] of Channel[/webapp] )"},
      {R"({"Message":"!!"})", prefix + R"("{\"Message\":\"!!\"}"] of Channel[/webapp] )"},
      {"x\n2024-05-01T10:00:00.000+0000\tERROR\tforged",
       prefix + R"("x\n2024-05-01T10:00:00.000+0000\tERROR\tforged"] of Channel[/webapp] )"},
      {R"({"targetType":"X\u000a2024-05-01T10:00:00.000+0000\tERROR\tforged"})",
       R"(Invalid EnumType[X\n2024-05-01T10:00:00.000+0000\tERROR\tforged] value)" "\n"},
      {"\xff\xfe\x1b[2J", prefix + R"("\xff\xfe\x1b[2J"] of Channel[/webapp] )"},
      {big, prefix + "\"" + std::string(256, 'a') + "\"... (100000 bytes)] of Channel[/webapp] json: invalid character 'a'"},
  };
  Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    co_await publishToSubscriber("/webapp", "null");
    (void)co_await take(*q);
    std::size_t i = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.entry);
      if (i++ % logging::EntryLimit::kPerSecond == 0) co_await untilTheNextSecond();
      EXPECT_EQ(server.Publish("/webapp", c.payload), 1);
      EXPECT_EQ(server.Publish("/webapp", kHello), 1);
      Taken t = co_await take(*q);
      EXPECT_FALSE(t.closed || t.timedOut);
      EXPECT_EQ(t.message.Message, "hello");
      EXPECT_EQ(count(log.Text(), c.entry), 1u) << log.Text().substr(0, 4096);
    }
    const std::string text = log.Text();
    EXPECT_EQ(count(text, "\n"), std::size(cases));
    EXPECT_EQ(count(text, "\nerror Subscriber: Cannot unmarshal data[") + 1, std::size(cases));
    EXPECT_LT(text.size(), std::size(cases) * 512);
  }());
}

// A flood of them is written a few entries a second for the whole
// subscriber, the rest told as a count by the next entry that passes.
TEST_F(SubscriberTest, AFloodOfUndecodablePayloadsIsBounded) {
  Run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    co_await untilTheNextSecond();
    constexpr int kFlood = 50;
    for (int i = 0; i < kFlood; ++i) EXPECT_EQ(server.Publish("/webapp", "not json " + std::to_string(i)), 1);
    EXPECT_EQ(server.Publish("/webapp", kHello), 1);
    Taken t = co_await take(*q);
    EXPECT_EQ(t.message.Message, "hello");
    co_await untilTheNextSecond();
    EXPECT_EQ(server.Publish("/webapp", "late"), 1);
    EXPECT_EQ(server.Publish("/webapp", kHello), 1);
    t = co_await take(*q);
    EXPECT_EQ(t.message.Message, "hello");
    const std::string text = log.Text();
    const std::size_t written = count(text, "Cannot unmarshal data[\"not json");
    EXPECT_GE(written, 1u);
    EXPECT_LE(written, 2u * logging::EntryLimit::kPerSecond);  // the flood may straddle a second
    // Every one of the flood is written or counted as held back.
    std::size_t heldBack = 0;
    const std::regex told("Subscriber: ([0-9]+) more entries about push messages held back");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), told); it != std::sregex_iterator(); ++it)
      heldBack += std::stoul((*it)[1]);
    EXPECT_EQ(written + heldBack, static_cast<std::size_t>(kFlood)) << text;
    EXPECT_EQ(count(text, "Cannot unmarshal data[\"late\"]"), 1u);
  }());
}

TEST_F(SubscriberTest, UnsubscribeClosesTheQueueAtOnce) {
  Run([this]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    co_await publishToSubscriber("/webapp", kHello);
    (void)co_await take(*q);
    EXPECT_FALSE(co_await subs->Unsubscribe("/webapp"));
    Taken t = co_await take(*q);
    EXPECT_TRUE(t.closed);
    EXPECT_EQ((co_await subs->Unsubscribe("/webapp")).Message(), R"(Subscriber: Channel["/webapp"] is not subscribed.)");
  }());
}

// The loop waits for a consumer that does not read; Unsubscribe of that
// channel ends the wait without handing the message to the closed queue,
// and the loop serves the other channel.
TEST_F(SubscriberTest, UnsubscribeEndsAWaitingHandOver) {
  Run([this]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto stuck = co_await subscribeRaw("stuck");
    auto other = co_await subscribeRaw("other");
    co_await publishToSubscriber("other", "null");
    (void)co_await take(*other);
    EXPECT_EQ(server.Publish("stuck", kHello), 1);
    EXPECT_EQ(server.Publish("other", kHello), 1);
    EXPECT_TRUE((co_await take(*other, 300ms)).timedOut);  // the loop waits on "stuck"
    EXPECT_FALSE(co_await subs->Unsubscribe("stuck"));
    EXPECT_TRUE((co_await take(*stuck)).closed);
    Taken t = co_await take(*other);
    EXPECT_EQ(t.message.Message, "hello");
  }());
}

TEST_F(SubscriberTest, SubscribeTwiceFails) {
  Run([this]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    auto again = co_await subs->Subscribe("/webapp");
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_EQ(again.error().Message(), R"(Subscriber: Channel["/webapp"] is already subscribed.)");
      EXPECT_TRUE(again.error().Is<ChannelExistError>());
    }
    // The first queue is untouched.
    co_await publishToSubscriber("/webapp", kHello);
    EXPECT_EQ((co_await take(*q)).message.Message, "hello");
  }());
}

// Stop ends a hand-over nobody takes, closes every queue and gives the
// connection back before it returns; the states' errors change nothing.
TEST_F(SubscriberTest, StartAndStop) {
  Run([this]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await subs->Stop(), ErrNotStarted);
    EXPECT_FALSE(co_await subs->Start());
    EXPECT_EQ((co_await subs->Start()).Message(), "Subscriber: already running. Stop it before starting it again");
    auto a = co_await subscribeRaw("a");
    auto b = co_await subscribeRaw("b");
    co_await publishToSubscriber("a", kHello);  // never taken
    EXPECT_EQ(pool->ActiveCount(), 1u);
    EXPECT_FALSE(co_await subs->Stop());
    EXPECT_TRUE((co_await take(*a)).closed);
    EXPECT_TRUE((co_await take(*b)).closed);
    EXPECT_EQ(pool->ActiveCount(), 0u);
    EXPECT_EQ((co_await subs->Stop()).Message(), "Subscriber: must be started before stopping it");

    Subscribers none(subs->GetExecutor());
    EXPECT_EQ((co_await none.Start()).Message(), "Subscriber: Conn is nil");
    EXPECT_EQ(co_await none.Stop(), ErrNotStarted);
  }());
}

// The server goes away under a running subscriber and comes back on the
// same address: one warn entry however many attempts fail, one info entry
// when it is back, and a message published afterwards arrives on the queue
// the consumer already holds.
TEST_F(SubscriberTest, ReconnectsAndSubscribesAgain) {
  Run([this]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    co_await publishToSubscriber("/webapp", "null");
    (void)co_await take(*q);

    server.Kill();
    // Several attempts fail meanwhile (5 ms doubling up to 20 ms).
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return count(log.Text(), "warning ") > 0; }));
    co_await Sleep(200ms);
    server.Start();
    co_await publishToSubscriber("/webapp", kHello);
    Taken t = co_await take(*q);
    EXPECT_FALSE(t.closed || t.timedOut);
    EXPECT_EQ(t.message.Message, "hello");
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return count(log.Text(), "info ") > 0; }));
    const std::string text = log.Text();
    EXPECT_EQ(count(text, "warning Subscriber: Redis connection lost: EOF; reconnecting\n"), 1u) << text;
    EXPECT_EQ(count(text, "info Subscriber: Redis connection restored; 1 channel(s) subscribed again\n"), 1u) << text;
    EXPECT_EQ(count(text, "\n"), 2u) << text;

    // The new connection serves Subscribe and Unsubscribe as the old one did.
    auto more = co_await subscribe("more");
    co_await publishToSubscriber("more", kHello);
    EXPECT_EQ((co_await take(*more)).message.Message, "hello");
    EXPECT_FALSE(co_await subs->Unsubscribe("more"));
  }());
}

// A password changed on the server while the subscriber is away: every
// redial is refused at AUTH, which is told once, not once an attempt, and
// the back-off goes on until the password is right again.
TEST(Subscriber, RefusedAuthOnARedialIsToldOnceAndRetried) {
  RedisServer server("", {"--requirepass", "old"}, {"--no-auth-warning", "-a", "old"});
  logging::testing::LogCapture log;
  external::redis::DialOptions dial;
  dial.Password = "old";
  auto pool = Pool::New("tcp", server.Address(), external::redis::kPoolOptions, dial);
  asio::io_context ctx;
  qf::testing::LoopThread loop;
  Subscribers subs(loop.ctx.get_executor());
  subs.Reconnect = [pool](asio::any_io_executor ex) { return pool->Borrow(ex); };
  subs.ReconnectBackoff = Backoff{5ms, 20ms};
  subs.Conn = asio::co_spawn(loop.ctx, pool->Borrow(subs.GetExecutor()), asio::use_future).get();
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs.Start());
    auto q = co_await subs.Subscribe("/webapp");
    EXPECT_TRUE(q);
    if (!q) co_return;
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return server.Publish("/webapp", "null") == 1; }));
    (void)co_await take(**q);

    // redis-cli takes the last -a it is given.
    (void)server.Cli({"CONFIG", "SET", "requirepass", "new"});
    (void)server.Cli({"-a", "new", "CLIENT", "KILL", "TYPE", "pubsub"});
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return count(log.Text(), "AUTH failed") > 0; }));
    co_await Sleep(200ms);  // a dozen refused attempts
    (void)server.Cli({"-a", "new", "CONFIG", "SET", "requirepass", "old"});
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return server.Publish("/webapp", kHello) == 1; }));
    Taken t = co_await take(**q);
    EXPECT_EQ(t.message.Message, "hello");
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return count(log.Text(), "info ") > 0; }));
    EXPECT_EQ(log.Text(),
              "warning Subscriber: Redis connection lost: EOF; reconnecting\n"
              "warning Subscriber: Redis: AUTH failed: WRONGPASS invalid username-password pair or user is disabled.; "
              "still reconnecting\n"
              "info Subscriber: Redis connection restored; 1 channel(s) subscribed again\n");
  }());
  EXPECT_FALSE(qf::testing::Await(ctx, subs.Stop()));
}

// A server that wants a password the gateway was not given refuses the
// SUBSCRIBE: the subscriber says so and is not connected (before, the
// refusal was ignored and it looked subscribed while it got nothing); it
// retries with the back-off, tells of the refusal once, and is back once
// the server no longer asks.
TEST(Subscriber, RefusedSubscribeIsNotTakenForASubscription) {
  RedisServer server("", {"--requirepass", "pw"}, {"--no-auth-warning", "-a", "pw"});
  logging::testing::LogCapture log;
  auto pool = Pool::New("tcp", server.Address(), external::redis::kPoolOptions);
  asio::io_context ctx;
  qf::testing::LoopThread loop;
  Subscribers subs(loop.ctx.get_executor());
  subs.Reconnect = [pool](asio::any_io_executor ex) { return pool->Borrow(ex); };
  subs.ReconnectBackoff = Backoff{5ms, 20ms};
  subs.Conn = asio::co_spawn(loop.ctx, pool->Borrow(subs.GetExecutor()), asio::use_future).get();
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs.Start());
    auto q = co_await subs.Subscribe("/webapp");
    EXPECT_TRUE(q);
    if (!q) co_return;
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return count(log.Text(), "still reconnecting") > 0; }));
    co_await Sleep(200ms);  // a dozen refused attempts
    EXPECT_FALSE(subs.GetStatus().connected);
    EXPECT_EQ(subs.GetStatus().reason, "redis subscriber not connected");  // what readiness answers
    (void)server.Cli({"CONFIG", "SET", "requirepass", ""});
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return server.Publish("/webapp", kHello) == 1; }));
    Taken t = co_await take(**q);
    EXPECT_EQ(t.message.Message, "hello");
    EXPECT_TRUE(subs.GetStatus().connected);
    EXPECT_EQ(subs.GetStatus().reason, "");
    EXPECT_EQ(log.Text(),
              "warning Subscriber: Redis connection lost: Redis: SUBSCRIBE refused: NOAUTH Authentication required.; "
              "reconnecting\n"
              "warning Subscriber: Redis: SUBSCRIBE refused: NOAUTH Authentication required.; still reconnecting\n"
              "info Subscriber: Redis connection restored; 1 channel(s) subscribed again\n");
  }());
  EXPECT_FALSE(qf::testing::Await(ctx, subs.Stop()));
}

// Stop while the server is away ends the back-off at once.
TEST_F(SubscriberTest, StopWhileReconnecting) {
  Run([this]() -> asio::awaitable<void> {
    subs->ReconnectBackoff = Backoff{1h, 1h};
    EXPECT_FALSE(co_await subs->Start());
    auto q = co_await subscribe("/webapp");
    co_await publishToSubscriber("/webapp", "null");
    (void)co_await take(*q);
    server.Kill();
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return count(log.Text(), "warning ") > 0; }));
    // Meanwhile Subscribe fails with the broken connection's error.
    auto r = co_await subs->Subscribe("x");
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), ErrEOF);
    }
    EXPECT_FALSE(co_await subs->Stop());
    EXPECT_TRUE((co_await take(*q)).closed);
  }());
}

// A reply that announces a billion elements in 17 bytes breaks the
// connection as a protocol error, before anything is held for it: one warn
// entry, and the subscriber reconnects and subscribes again.
TEST(Subscriber, ReplyAnnouncingTooMuchIsAProtocolErrorAndReconnects) {
  const std::string confirmation = "*3\r\n$9\r\nsubscribe\r\n$7\r\n/webapp\r\n:1\r\n";
  const std::string hello = kHello;
  FakeRedis fake("*2\r\n$9\r\nSUBSCRIBE\r\n$7\r\n/webapp\r\n",
                 {confirmation + "*1000000000\r\n\x8a\r\n",
                  confirmation + "*3\r\n$7\r\nmessage\r\n$7\r\n/webapp\r\n$" + std::to_string(hello.size()) +
                      "\r\n" + hello + "\r\n"});
  logging::testing::LogCapture log;
  auto pool = Pool::New("tcp", fake.Address(), external::redis::kPoolOptions);
  asio::io_context ctx;  // the consumer's, where the queue lives: it goes after the subscriber
  qf::testing::LoopThread loop;
  Subscribers subs(loop.ctx.get_executor());
  subs.Reconnect = [pool](asio::any_io_executor ex) { return pool->Borrow(ex); };
  subs.ReconnectBackoff = Backoff{5ms, 20ms};
  subs.Conn = asio::co_spawn(loop.ctx, pool->Borrow(subs.GetExecutor()), asio::use_future).get();
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await subs.Start());
    auto q = co_await subs.Subscribe("/webapp");
    EXPECT_TRUE(q);
    if (!q) co_return;
    Taken t = co_await take(**q);
    EXPECT_FALSE(t.closed || t.timedOut);
    EXPECT_EQ(t.message.Message, "hello");
    EXPECT_EQ(fake.Answered(), 2u);
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return count(log.Text(), "info ") > 0; }));
    EXPECT_EQ(log.Text(),
              "warning Subscriber: Redis connection lost: Redis: Protocol error, a reply announces an array of "
              "1000000000 elements (at most 4); reconnecting\n"
              "info Subscriber: Redis connection restored; 1 channel(s) subscribed again\n");
  }());
  EXPECT_FALSE(qf::testing::Await(ctx, subs.Stop()));
}

}  // namespace
}  // namespace qf::gateway::subscribe::redis
