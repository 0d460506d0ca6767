// The client against real topologies: a cluster of three masters with a
// replica each, and a master and replica under three sentinels.
#include "gateway/external/redis/client.hpp"

#include <gtest/gtest.h>

#include "gateway/external/redis/redis-cluster.hpp"
#include "gateway/external/redis/redis.hpp"
#include "lib/logging/log-capture.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/net/run.hpp"

namespace qf::gateway::external::redis {
namespace {

using namespace std::chrono_literals;
using testing::RedisCluster;
using testing::RedisSentinels;

std::uint64_t counted(metrics::Counter c) { return metrics::Sum()[c]; }

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

Result<Reply> await(asio::io_context& ctx, std::shared_ptr<Client> c, std::vector<std::string> args) {
  return qf::testing::Await(ctx, c->Do(std::move(args)));
}

// Keys land on the masters that own their slots (as the cluster computes
// them), and a slot moved under the client's feet is followed: ASK while it
// migrates, MOVED once it has. Also when the nodes name no host of theirs
// (":port"), which stands for the host asked.
void routesAndFollowsRedirects(RedisCluster& cluster);

TEST(ClusterClient, RoutesByTheKeysSlotAndFollowsRedirects) {
  logging::testing::LogCapture log;
  for (const std::string endpoint : {"ip", "unknown-endpoint"}) {
    SCOPED_TRACE(endpoint);
    RedisCluster cluster(3, {{"--cluster-preferred-endpoint-type", endpoint}, {}});
    routesAndFollowsRedirects(cluster);
  }
}

void routesAndFollowsRedirects(RedisCluster& cluster) {
  auto client = Client::Cluster("tcp", {cluster.Seeds()[0]}, kPoolOptions, nullptr);
  asio::io_context ctx;
  for (int i = 0; i < 30; ++i) {
    const std::string key = "key-" + std::to_string(i);
    SCOPED_TRACE(key);
    auto set = await(ctx, client, {"SET", key, "v" + std::to_string(i)});
    ASSERT_TRUE(set) << set.error().Message();
    EXPECT_EQ(set->str, "OK");
    EXPECT_EQ(firstLine(cluster.Cli({"CLUSTER", "KEYSLOT", key})), std::to_string(KeySlot(key)));
    // On the owner itself, without a redirect.
    EXPECT_EQ(firstLine(cluster.MasterOf(key).Cli({"GET", key})), "v" + std::to_string(i));
  }
  const auto redirects = counted(metrics::Counter::RedisRedirects);

  const std::string key = "{moving}k";
  const std::string slot = std::to_string(KeySlot(key));
  ASSERT_TRUE(await(ctx, client, {"SET", key, "here"}));
  testing::RedisServer& from = cluster.MasterOf(key);
  testing::RedisServer* to = nullptr;
  for (auto& n : cluster.Nodes()) {
    if (n.get() != &from && n->Cli({"ROLE"}).rfind("master", 0) == 0) to = n.get();
  }
  ASSERT_NE(to, nullptr);
  const std::string fromID = firstLine(from.Cli({"CLUSTER", "MYID"}));
  const std::string toID = firstLine(to->Cli({"CLUSTER", "MYID"}));
  to->Cli({"CLUSTER", "SETSLOT", slot, "IMPORTING", fromID});
  from.Cli({"CLUSTER", "SETSLOT", slot, "MIGRATING", toID});
  from.Cli({"MIGRATE", "127.0.0.1", std::to_string(to->Port()), "", "0", "5000", "KEYS", key});
  ASSERT_EQ(firstLine(from.Cli({"GET", key})).rfind("ASK", 0), 0u);
  auto asked = await(ctx, client, {"GET", key});
  ASSERT_TRUE(asked) << asked.error().Message();
  EXPECT_EQ(asked->str, "here");
  EXPECT_EQ(counted(metrics::Counter::RedisRedirects), redirects + 1);

  for (auto& n : cluster.Nodes()) {
    if (n->Cli({"ROLE"}).rfind("master", 0) == 0) n->Cli({"CLUSTER", "SETSLOT", slot, "NODE", toID});
  }
  ASSERT_EQ(firstLine(from.Cli({"GET", key})).rfind("MOVED", 0), 0u);
  auto moved = await(ctx, client, {"GET", key});
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(moved->str, "here");
  EXPECT_EQ(counted(metrics::Counter::RedisRedirects), redirects + 2);
  // The map was learnt again: the next command goes straight to the owner.
  ASSERT_TRUE(await(ctx, client, {"GET", key}));
  EXPECT_EQ(counted(metrics::Counter::RedisRedirects), redirects + 2);
  EXPECT_EQ(*qf::testing::Await(ctx, client->NodeOf(KeySlot(key))), to->Address());
  EXPECT_FALSE(client->Close());
}

// A master killed: its replica takes over, the client learns the new map
// and the commands for its slots go on.
TEST(ClusterClient, FollowsAFailover) {
  logging::testing::LogCapture log;
  RedisCluster cluster;
  auto client = Client::Cluster("tcp", cluster.Seeds(), kPoolOptions, nullptr);
  asio::io_context ctx;
  const std::string key = "failing-over";
  ASSERT_TRUE(await(ctx, client, {"SET", key, "1"}));
  testing::RedisServer& old = cluster.MasterOf(key);
  const auto failovers = counted(metrics::Counter::RedisFailovers);
  old.Kill();
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {
    auto r = await(ctx, client, {"INCR", key});
    served = r && r->kind == Reply::Kind::Integer;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  EXPECT_NE(cluster.MasterOf(key).Address(), old.Address());
  EXPECT_EQ(*qf::testing::Await(ctx, client->NodeOf(KeySlot(key))), cluster.MasterOf(key).Address());
  EXPECT_GE(counted(metrics::Counter::RedisFailovers), failovers + 1);
  EXPECT_FALSE(client->Close());
}

// The sentinels name the master; a connection to it is one to a master.
// Killed, the sentinels promote the replica and the client follows them.
TEST(SentinelClient, FindsTheMasterAndFollowsAFailover) {
  logging::testing::LogCapture log;
  RedisSentinels set;
  auto client = Client::Sentinel("tcp", RedisSentinels::kMaster, set.Addresses(), nullptr, kPoolOptions, nullptr);
  asio::io_context ctx;
  EXPECT_EQ(*qf::testing::Await(ctx, client->NodeOf(0)), set.Master().Address());
  ASSERT_TRUE(await(ctx, client, {"SET", "k", "1"}));
  auto c = qf::testing::Await(ctx, client->Borrow(ctx.get_executor()));
  EXPECT_FALSE(c->Err());
  EXPECT_FALSE(c->Close());

  // Not a master: refused when asked for the master.
  auto replica = qf::testing::Await(ctx, client->BorrowNode(ctx.get_executor(), set.Replica().Address()));
  ASSERT_TRUE(replica->Err());
  EXPECT_EQ(replica->Err().Message(),
            "Redis: " + set.Replica().Address() + " named by the sentinels is no master (its role is slave)");

  const auto failovers = counted(metrics::Counter::RedisFailovers);
  set.Master().Kill();
  bool served = false;
  for (int i = 0; i < 300 && !served; ++i) {
    auto r = await(ctx, client, {"INCR", "k"});
    served = r && r->kind == Reply::Kind::Integer;
    if (!served) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(*qf::testing::Await(ctx, client->NodeOf(0)), set.Replica().Address());
  EXPECT_EQ(counted(metrics::Counter::RedisFailovers), failovers + 1);
  EXPECT_FALSE(client->Close());
}

}  // namespace
}  // namespace qf::gateway::external::redis
