#include "gateway/subscribe/redis/member-channels.hpp"

#include <algorithm>
#include <future>
#include <mutex>
#include <set>
#include <sstream>

#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "gateway/external/redis/redis-cluster.hpp"
#include "gateway/external/redis/redis-server.hpp"
#include "gateway/external/redis/redis.hpp"
#include "gateway/subscribe/redis/member-source.hpp"
#include "lib/logging/log-capture.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/net/run.hpp"

namespace qf::gateway::subscribe::redis {
namespace {

using namespace std::chrono_literals;
namespace rds = external::redis;
using rds::testing::RedisCluster;
using rds::testing::RedisServer;
using qf::testing::Eventually;

// What the consumer took, from the subscriber's loop.
struct Inbox {
  std::mutex mu;
  std::vector<rds::DataMessage> got;

  MemberChannels::Deliver Deliver() {
    return [this](rds::DataMessage m) -> asio::awaitable<void> {
      std::lock_guard lk(mu);
      got.push_back(std::move(m));
      co_return;
    };
  }
  std::size_t Count(const std::string& channel, const std::string& data) {
    std::lock_guard lk(mu);
    return static_cast<std::size_t>(std::count_if(got.begin(), got.end(), [&](const rds::DataMessage& m) {
      return m.Channel == channel && m.Data == data;
    }));
  }
};

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) out.insert(l);
  }
  return out;
}

// Runs `requests` while the subscriber's loop is held busy, so that they all
// arrive before it looks: one batch, and every channel of a node's first
// connection (which the status waits for, as it does after a reconnect).
void whileBusy(qf::testing::LoopThread& loop, const std::function<void()>& requests) {
  std::promise<void> busy;
  asio::post(loop.ctx, [f = busy.get_future().share()] { f.wait(); });
  requests();
  busy.set_value();
}

bool settled(const MemberChannels& m, std::size_t held) {
  const auto s = m.GetStatus();
  return s.held == held && s.waiting == 0 && s.down.empty();
}

TEST(ShardedCommands, OnePerSlotOnAClusterElseAsFewAsTheBoundAllows) {
  std::vector<std::string> channels;
  for (int i = 0; i < 2500; ++i) channels.push_back(MemberChannel("m" + std::to_string(i)));
  channels.push_back("{tag}a");
  channels.push_back("{tag}b");
  auto flat = ShardedCommands("SSUBSCRIBE", channels, false);
  ASSERT_EQ(flat.size(), 3u);
  EXPECT_EQ(flat[0].size(), kChannelsPerCommand + 1);
  EXPECT_EQ(flat[2].size(), channels.size() - 2 * kChannelsPerCommand + 1);
  auto sharded = ShardedCommands("SSUBSCRIBE", channels, true);
  std::size_t total = 0;
  std::set<std::uint16_t> slots;
  for (const auto& cmd : sharded) {
    EXPECT_EQ(cmd[0], "SSUBSCRIBE");
    const auto slot = rds::KeySlot(cmd[1]);
    for (std::size_t i = 1; i < cmd.size(); ++i) EXPECT_EQ(rds::KeySlot(cmd[i]), slot);
    EXPECT_TRUE(slots.insert(slot).second);
    total += cmd.size() - 1;
  }
  EXPECT_EQ(total, channels.size());
  EXPECT_EQ(MemberChannel("a b\r\n"), "/webapp/member/a b\r\n");
}

TEST(MemberChannelsReason, NamesWhatIsNotSubscribed) {
  struct Case {
    MemberChannels::Status status;
    std::string reason;
  } cases[] = {
      {{0, 0, {}}, ""},
      {{2000, 0, {}}, ""},
      {{2000, 120, {}}, "member channels: 120 of 2000 not subscribed"},
      {{2000, 700, {"10.0.0.7:6379", ""}},
       "member channels: 700 of 2000 not subscribed (Redis node 10.0.0.7:6379, (no node known) down)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(MemberChannelsReason(c.status), c.reason);
  }
}

// One server: members held and released, a member that comes and goes
// before its write leaves nothing behind, ten thousand members in one
// turn cost one write, and a restarted server gets every channel back.
TEST(MemberChannels, OnOneServer) {
  logging::testing::LogCapture log;
  RedisServer server;
  const app::config::external::Redis section{"tcp", server.Address()};
  auto client = *rds::NewClient(&section);
  // Made first, gone last: the subscriber's thread may still be handing it
  // a completion while it is joined.
  asio::io_context ctx;
  qf::testing::LoopThread loop;
  Inbox inbox;
  auto members = std::make_shared<MemberChannels>(loop.ctx.get_executor(), client, inbox.Deliver());
  members->ReconnectBackoff = {10ms, 100ms};
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    whileBusy(loop, [&] {
      members->Hold("m1");
      members->Hold("m2");
      members->Hold("fleeting");
      members->Release("fleeting");
    });
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, 2); }));
    EXPECT_EQ(lines(server.Cli({"PUBSUB", "SHARDCHANNELS"})),
              (std::set<std::string>{"/webapp/member/m1", "/webapp/member/m2"}));
    EXPECT_EQ(server.Cli({"SPUBLISH", "/webapp/member/m1", "push"}), "1\n");
    EXPECT_TRUE(co_await Eventually([&] { return inbox.Count("/webapp/member/m1", "push") == 1; }));

    members->Release("m1");
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, 1); }));
    EXPECT_TRUE(co_await Eventually(
        [&] { return lines(server.Cli({"PUBSUB", "SHARDCHANNELS"})) == std::set<std::string>{"/webapp/member/m2"}; }));

    const auto batches = metrics::Sum()[metrics::Counter::MemberSubscribeBatches];
    whileBusy(loop, [&] {
      for (int i = 0; i < 10000; ++i) members->Hold("many-" + std::to_string(i));
    });
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, 10001); }));
    EXPECT_EQ(metrics::Sum()[metrics::Counter::MemberSubscribeBatches], batches + 1);
    // New channels are not waited for (only those of a connection made
    // again are): the last one's confirmation may still be on its way.
    EXPECT_TRUE(co_await Eventually([&] {
      return server.Cli({"PUBSUB", "SHARDNUMSUB", "/webapp/member/many-9999"}) == "/webapp/member/many-9999\n1\n";
    }));

    server.Kill();
    EXPECT_TRUE(co_await Eventually([&] { return !members->GetStatus().down.empty(); }));
    EXPECT_EQ(members->GetStatus().waiting, 10001u);
    server.Start();
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, 10001); }));
    EXPECT_EQ(lines(server.Cli({"PUBSUB", "SHARDCHANNELS"})).size(), 10001u);
    EXPECT_EQ(server.Cli({"SPUBLISH", "/webapp/member/m2", "again"}), "1\n");
    EXPECT_TRUE(co_await Eventually([&] { return inbox.Count("/webapp/member/m2", "again") == 1; }));
    co_await members->Stop();
    EXPECT_EQ(members->GetStatus().held, 0u);
  }());
  EXPECT_FALSE(client->Close());
  EXPECT_NE(log.Text().find("Subscriber: 10001 member channel(s) subscribed on " + server.Address()), std::string::npos)
      << log.Text();
}

// A cluster: each channel on the master of its slot, one connection per
// master; a master killed, its replica takes over and gets its channels.
TEST(MemberChannels, OnACluster) {
  logging::testing::LogCapture log;
  RedisCluster cluster;
  auto client = rds::Client::Cluster("tcp", cluster.Seeds(), rds::kPoolOptions, nullptr);
  // Made first, gone last: the subscriber's thread may still be handing it
  // a completion while it is joined.
  asio::io_context ctx;
  qf::testing::LoopThread loop;
  Inbox inbox;
  auto members = std::make_shared<MemberChannels>(loop.ctx.get_executor(), client, inbox.Deliver());
  members->ReconnectBackoff = {50ms, 500ms};
  constexpr int kMembers = 300;
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    whileBusy(loop, [&] {
      for (int i = 0; i < kMembers; ++i) members->Hold("member-" + std::to_string(i));
    });
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, kMembers); }));
    // Every channel on exactly one node: the master of its slot.
    std::size_t onNodes = 0;
    for (const auto& n : cluster.Nodes()) onNodes += lines(n->Cli({"PUBSUB", "SHARDCHANNELS"})).size();
    EXPECT_EQ(onNodes, static_cast<std::size_t>(kMembers));
    for (int i = 0; i < kMembers; i += 37) {
      const std::string ch = MemberChannel("member-" + std::to_string(i));
      EXPECT_EQ(cluster.MasterOf(ch).Cli({"PUBSUB", "SHARDNUMSUB", ch}), ch + "\n1\n");
    }

    const std::string victim = MemberChannel("member-7");
    RedisServer& old = cluster.MasterOf(victim);
    const std::string oldAddress = old.Address();
    old.Kill();
    EXPECT_TRUE(co_await Eventually([&] { return !members->GetStatus().down.empty(); }, 10s));
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, kMembers); }, 60s));
    EXPECT_NE(cluster.MasterOf(victim).Address(), oldAddress);
    for (int i = 0; i < kMembers; i += 7) {
      const std::string ch = MemberChannel("member-" + std::to_string(i));
      EXPECT_EQ(cluster.SPublish(ch, "after"), 1) << ch;
    }
    EXPECT_TRUE(co_await Eventually([&] { return inbox.Count(victim, "after") == 1; }));
    co_await members->Stop();
  }());
  EXPECT_FALSE(client->Close());
}

// A slot migrating between masters: its channels, old and new, stay on the
// node that gives it away (which serves them until the move ends, without
// an ASK); once the slot is moved that node drops them and they go to the
// new owner.
TEST(MemberChannels, FollowALiveSlotMigration) {
  logging::testing::LogCapture log;
  RedisCluster cluster;
  auto client = rds::Client::Cluster("tcp", cluster.Seeds(), rds::kPoolOptions, nullptr);
  asio::io_context ctx;
  qf::testing::LoopThread loop;
  Inbox inbox;
  auto members = std::make_shared<MemberChannels>(loop.ctx.get_executor(), client, inbox.Deliver());
  members->ReconnectBackoff = {50ms, 500ms};
  // One slot for both: the hash tag.
  const std::string early = MemberChannel("{moving}early"), late = MemberChannel("{moving}late");
  const std::string slot = std::to_string(rds::KeySlot(early));
  ASSERT_EQ(rds::KeySlot(late), rds::KeySlot(early));
  RedisServer& from = cluster.MasterOf(early);
  RedisServer* to = nullptr;
  for (auto& n : cluster.Nodes()) {
    if (n.get() != &from && n->Cli({"ROLE"}).rfind("master", 0) == 0) to = n.get();
  }
  ASSERT_NE(to, nullptr);
  auto id = [](const RedisServer& n) {
    const std::string out = n.Cli({"CLUSTER", "MYID"});
    return out.substr(0, out.find('\n'));
  };
  auto subscribers = [](const RedisServer& n, const std::string& ch) { return n.Cli({"PUBSUB", "SHARDNUMSUB", ch}); };
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    members->Hold("{moving}early");
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, 1); }));
    to->Cli({"CLUSTER", "SETSLOT", slot, "IMPORTING", id(from)});
    from.Cli({"CLUSTER", "SETSLOT", slot, "MIGRATING", id(*to)});

    members->Hold("{moving}late");
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, 2); }));
    for (const auto& ch : {early, late}) {
      EXPECT_EQ(subscribers(from, ch), ch + "\n1\n");
      EXPECT_EQ(from.Cli({"SPUBLISH", ch, "migrating"}), "1\n") << ch;
      EXPECT_TRUE(co_await Eventually([&] { return inbox.Count(ch, "migrating") == 1; })) << ch;
    }

    for (auto& n : cluster.Nodes()) {
      if (n->Cli({"ROLE"}).rfind("master", 0) == 0) n->Cli({"CLUSTER", "SETSLOT", slot, "NODE", id(*to)});
    }
    for (const auto& ch : {early, late}) {
      EXPECT_TRUE(co_await Eventually([&] { return subscribers(*to, ch) == ch + "\n1\n"; })) << ch;
      EXPECT_EQ(subscribers(from, ch), ch + "\n0\n");
    }
    EXPECT_TRUE(co_await Eventually([&] { return settled(*members, 2); }));
    for (const auto& ch : {early, late}) {
      EXPECT_EQ(to->Cli({"SPUBLISH", ch, "moved"}), "1\n") << ch;
      EXPECT_TRUE(co_await Eventually([&] { return inbox.Count(ch, "moved") == 1; })) << ch;
    }
    co_await members->Stop();
  }());
  EXPECT_FALSE(client->Close());
}

}  // namespace
}  // namespace qf::gateway::subscribe::redis
