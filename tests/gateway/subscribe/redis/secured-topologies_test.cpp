// The client and the member channels, built from the settings as the
// gateway builds them, against clusters and sentinel sets that want a
// password, an ACL user or TLS on every node: the nodes learnt from the
// slot map or named by the sentinels are set up as the one given is.
#include <fstream>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "gateway/external/redis/client.hpp"
#include "gateway/external/redis/redis-cluster.hpp"
#include "gateway/external/redis/redis.hpp"
#include "gateway/subscribe/redis/member-channels.hpp"
#include "lib/logging/log-capture.hpp"
#include "lib/net/run.hpp"
#include "lib/tls/certs.hpp"

namespace qf::gateway::subscribe::redis {
namespace {

using namespace std::chrono_literals;
namespace rds = external::redis;
using qf::testing::Eventually;
using rds::testing::NodeOptions;
using rds::testing::RedisCluster;
using rds::testing::RedisSentinels;
using Settings = app::config::external::Redis;

struct Inbox {
  std::mutex mu;
  std::multiset<std::string> got;  // channel and data

  MemberChannels::Deliver Deliver() {
    return [this](rds::DataMessage m) -> asio::awaitable<void> {
      std::lock_guard lk(mu);
      got.insert(m.Channel + " " + m.Data);
      co_return;
    };
  }
  std::size_t Count(const std::string& channel, const std::string& data) {
    std::lock_guard lk(mu);
    return got.count(channel + " " + data);
  }
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  EXPECT_TRUE(in) << path;
  return s.str();
}

std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

std::size_t lineCount(const std::string& text) {
  std::size_t n = 0;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) n += !l.empty();
  return n;
}

// Keys of every master set through the client and found on their owners;
// member channels held, subscribed on the masters of their slots and fed
// by SPUBLISH there. The cluster was given by one seed only: every other
// node was learnt from the slot map.
void routesAndSubscribes(RedisCluster& cluster, const Settings& settings) {
  auto made = rds::NewClient(&settings);
  ASSERT_TRUE(made) << made.error().Message();
  auto client = *made;
  asio::io_context ctx;
  qf::testing::LoopThread loop;
  Inbox inbox;
  std::set<std::string> owners;
  for (int i = 0; i < 20; ++i) {
    const std::string key = "key-" + std::to_string(i);
    auto set = qf::testing::Await(ctx, client->Do({"SET", key, "v" + std::to_string(i)}));
    ASSERT_TRUE(set) << key << ": " << set.error().Message();
    EXPECT_EQ(set->str, "OK") << key;
    auto& owner = cluster.MasterOf(key);
    EXPECT_EQ(firstLine(owner.Cli({"GET", key})), "v" + std::to_string(i)) << key;
    owners.insert(owner.Address());
  }
  EXPECT_EQ(owners.size(), 3u);

  auto members = std::make_shared<MemberChannels>(loop.ctx.get_executor(), client, inbox.Deliver());
  members->ReconnectBackoff = {50ms, 500ms};
  constexpr int kMembers = 60;
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < kMembers; ++i) members->Hold("member-" + std::to_string(i));
    EXPECT_TRUE(co_await Eventually([&] {
      const auto s = members->GetStatus();
      return s.held == kMembers && s.waiting == 0 && s.down.empty();
    }));
    std::size_t onNodes = 0;
    for (const auto& n : cluster.Nodes()) onNodes += lineCount(n->Cli({"PUBSUB", "SHARDCHANNELS"}));
    EXPECT_EQ(onNodes, static_cast<std::size_t>(kMembers));
    for (int i = 0; i < kMembers; i += 7) {
      const std::string ch = MemberChannel("member-" + std::to_string(i));
      EXPECT_EQ(cluster.SPublish(ch, "hello"), 1) << ch;
      EXPECT_TRUE(co_await Eventually([&] { return inbox.Count(ch, "hello") == 1; })) << ch;
    }
    co_await members->Stop();
  }());
  EXPECT_FALSE(client->Close());
}

Settings clusterSettings(const RedisCluster& cluster) {
  Settings s;
  s.Network = "tcp";
  s.Cluster.Addresses = {cluster.Seeds()[0]};
  return s;
}

// Every node wants a password, or lets in only an ACL user (the default
// user is off): the client's connections to each node say AUTH with the
// settings' credentials.
TEST(SecuredCluster, PasswordOrACLUserOnEveryNode) {
  logging::testing::LogCapture log;
  struct Case {
    std::string name;
    NodeOptions nodes;
    std::string username, password;
  };
  const Case cases[] = {
      {"password",
       {{"--requirepass", "s3cret", "--masterauth", "s3cret"}, {"--no-auth-warning", "-a", "s3cret"}},
       "",
       "s3cret"},
      {"ACL user",
       {{"--user", "default", "off", "--user", "gw", "on", ">gw-pass", "~*", "&*", "+@all", "--masteruser", "gw",
         "--masterauth", "gw-pass"},
        {"--no-auth-warning", "--user", "gw", "--pass", "gw-pass"}},
       "gw",
       "gw-pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisCluster cluster(3, c.nodes);
    Settings s = clusterSettings(cluster);
    s.Username = c.username;
    s.Password = c.password;
    routesAndSubscribes(cluster, s);
  }
}

// The tls section with the texts of these files.
std::unique_ptr<app::config::external::TLS> tlsSettings(const qf::testing::TestCA& ca,
                                                        const qf::testing::TestCA::Leaf& gw) {
  auto t = std::make_unique<app::config::external::TLS>();
  t->CA = readFile(ca.CA());
  t->Cert = readFile(gw.cert);
  t->Key = readFile(gw.key);
  return t;
}

// What a server speaking TLS only, with a certificate for `node` and
// wanting the gateway's, is started with; and redis-cli then.
NodeOptions tlsOnly(const qf::testing::TestCA& ca, const qf::testing::TestCA::Leaf& node,
                    const qf::testing::TestCA::Leaf& gw) {
  return {{"--tls-cert-file", node.cert, "--tls-key-file", node.key, "--tls-ca-cert-file", ca.CA(),
           "--tls-auth-clients", "yes"},
          {"--tls", "--cacert", ca.CA(), "--cert", gw.cert, "--key", gw.key},
          true};
}

// TLS towards a cluster whose nodes want the gateway's certificate.
struct TLSCluster {
  const qf::testing::TestCA ca;
  const qf::testing::TestCA::Leaf gw = ca.Issue("gw", "DNS:gw");
  RedisCluster cluster;

  // Every node speaks TLS only (its bus and replication too), with a
  // certificate for `san`, and `args` beside.
  TLSCluster(const std::string& san, std::vector<std::string> args)
      : cluster(3, nodeOptions(ca, ca.Issue("node", san), gw, std::move(args))) {}

  Settings SettingsFor(const std::string& seed, const std::string& serverName) const {
    Settings s;
    s.Network = "tcp";
    s.Cluster.Addresses = {seed};
    s.TLS = tlsSettings(ca, gw);
    s.TLS->ServerName = serverName;
    return s;
  }
  std::string Seed(const std::string& host) const { return host + ":" + std::to_string(cluster.Nodes()[0]->Port()); }

 private:
  static NodeOptions nodeOptions(const qf::testing::TestCA& ca, const qf::testing::TestCA::Leaf& node,
                                 const qf::testing::TestCA::Leaf& gw, std::vector<std::string> args) {
    NodeOptions o = tlsOnly(ca, node, gw);
    o.args.insert(o.args.end(), args.begin(), args.end());
    return o;
  }
};

// The name checked on each node is ServerName when set, else the host of
// that node's own address, as the slot map gives it: its IP, or the
// hostname it announces.
TEST(SecuredCluster, TLSOnEveryNode) {
  logging::testing::LogCapture log;
  {
    TLSCluster tls("IP:127.0.0.1,DNS:redis.internal", {});
    for (const std::string name : {"", "redis.internal"}) {
      SCOPED_TRACE("serverName " + name);
      routesAndSubscribes(tls.cluster, tls.SettingsFor(tls.Seed("127.0.0.1"), name));
    }
    struct Refused {
      std::string name, seed, serverName;
    };
    const Refused refused[] = {
        {"serverName not in the certificate", tls.Seed("127.0.0.1"), "other.internal"},
        {"the seed's host not in the certificate", tls.Seed("localhost"), ""},
    };
    for (const auto& r : refused) {
      SCOPED_TRACE(r.name);
      const Settings s = tls.SettingsFor(r.seed, r.serverName);
      auto client = rds::NewClient(&s);
      ASSERT_TRUE(client) << client.error().Message();
      asio::io_context ctx;
      auto got = qf::testing::Await(ctx, (*client)->Do({"SET", "k", "v"}));
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().Message().find("Redis: TLS handshake with " + r.seed +
                                           ": certificate verify failed: hostname mismatch"),
                std::string::npos)
          << got.error().Message();
      EXPECT_FALSE((*client)->Close());
    }
  }
  SCOPED_TRACE("nodes announcing a hostname");
  TLSCluster named("DNS:localhost",
                   {"--cluster-announce-hostname", "localhost", "--cluster-preferred-endpoint-type", "hostname"});
  routesAndSubscribes(named.cluster, named.SettingsFor(named.Seed("localhost"), ""));
}

// The sentinels want a password of their own and the master another: the
// sentinels are asked with sentinel.password, the master with the data
// nodes' password, for commands and for member channels alike, before a
// failover and after it.
TEST(SecuredSentinels, PasswordsOfTheSentinelsAndOfTheMaster) {
  logging::testing::LogCapture log;
  RedisSentinels set({"node-pass", "sentinel-pass"});
  Settings s;
  s.Network = "tcp";
  s.Password = "node-pass";
  s.Sentinel.MasterName = RedisSentinels::kMaster;
  s.Sentinel.Addresses = set.Addresses();
  s.Sentinel.Password = "sentinel-pass";
  auto made = rds::NewClient(&s);
  ASSERT_TRUE(made) << made.error().Message();
  auto client = *made;
  asio::io_context ctx;
  auto set1 = qf::testing::Await(ctx, client->Do({"SET", "k", "1"}));
  ASSERT_TRUE(set1) << set1.error().Message();
  EXPECT_EQ(firstLine(set.Master().Cli({"GET", "k"})), "1");

  qf::testing::LoopThread loop;
  Inbox inbox;
  auto members = std::make_shared<MemberChannels>(loop.ctx.get_executor(), client, inbox.Deliver());
  qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 20; ++i) members->Hold("member-" + std::to_string(i));
    EXPECT_TRUE(co_await Eventually([&] {
      const auto st = members->GetStatus();
      return st.held == 20 && st.waiting == 0 && st.down.empty();
    }));
    EXPECT_EQ(lineCount(set.Master().Cli({"PUBSUB", "SHARDCHANNELS"})), 20u);
    const std::string ch = MemberChannel("member-3");
    EXPECT_EQ(firstLine(set.Master().Cli({"SPUBLISH", ch, "hello"})), "1");
    EXPECT_TRUE(co_await Eventually([&] { return inbox.Count(ch, "hello") == 1; }));

    // The replica the sentinels promote is let in with the same password.
    set.Master().Kill();
    EXPECT_TRUE(co_await Eventually(
        [&] { return lineCount(set.Replica().Cli({"PUBSUB", "SHARDCHANNELS"})) == 20; }, 60s));
    EXPECT_EQ(firstLine(set.Replica().Cli({"SPUBLISH", ch, "promoted"})), "1");
    EXPECT_TRUE(co_await Eventually([&] { return inbox.Count(ch, "promoted") == 1; }));
    co_await members->Stop();
  }());
  auto after = qf::testing::Await(ctx, client->Do({"INCR", "k"}));
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->integer, 2);
  EXPECT_FALSE(client->Close());

  // Either password wrong: the sentinels' or the master's refusal is the
  // error.
  struct Wrong {
    std::string name, sentinelPassword, password;
  };
  const Wrong wrong[] = {
      {"the sentinels' password", "wrong", "node-pass"},
      {"the master's password", "sentinel-pass", "wrong"},
  };
  for (const auto& w : wrong) {
    SCOPED_TRACE(w.name);
    Settings bad;
    bad.Network = "tcp";
    bad.Password = w.password;
    bad.Sentinel.MasterName = RedisSentinels::kMaster;
    bad.Sentinel.Addresses = set.Addresses();
    bad.Sentinel.Password = w.sentinelPassword;
    auto c = rds::NewClient(&bad);
    ASSERT_TRUE(c);
    auto got = qf::testing::Await(ctx, (*c)->Do({"SET", "k", "2"}));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().Message().find("WRONGPASS"), std::string::npos) << got.error().Message();
    EXPECT_FALSE((*c)->Close());
  }
}

// Sentinels and data nodes that speak TLS only: each sentinel is asked
// over TLS checked against its own address's host, and so is the master
// they name, also after a failover.
TEST(SecuredSentinels, TLS) {
  logging::testing::LogCapture log;
  const qf::testing::TestCA ca;
  const auto node = ca.Issue("node", "IP:127.0.0.1");
  const auto gw = ca.Issue("gw", "DNS:gw");
  RedisSentinels set({"node-pass", ""}, tlsOnly(ca, node, gw));
  Settings s;
  s.Network = "tcp";
  s.Password = "node-pass";
  s.TLS = tlsSettings(ca, gw);
  s.Sentinel.MasterName = RedisSentinels::kMaster;
  // The first one by a name its certificate lacks: refused, and the
  // others, named by their IPs, still asked.
  s.Sentinel.Addresses = set.Addresses();
  const std::string byName = "localhost" + s.Sentinel.Addresses[0].substr(s.Sentinel.Addresses[0].find(':'));
  s.Sentinel.Addresses[0] = byName;
  auto made = rds::NewClient(&s);
  ASSERT_TRUE(made) << made.error().Message();
  auto client = *made;
  asio::io_context ctx;
  auto first = qf::testing::Await(ctx, client->Do({"SET", "k", "1"}));
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(*qf::testing::Await(ctx, client->NodeOf(0)), set.Master().Address());
  set.Master().Kill();
  Result<rds::Reply> after = Error::New("not asked");
  for (int i = 0; i < 300; ++i) {
    after = qf::testing::Await(ctx, client->Do({"INCR", "k"}));
    if (after && after->kind == rds::Reply::Kind::Integer) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->integer, 2);
  EXPECT_EQ(*qf::testing::Await(ctx, client->NodeOf(0)), set.Replica().Address());
  EXPECT_FALSE(client->Close());
}

}  // namespace
}  // namespace qf::gateway::subscribe::redis
