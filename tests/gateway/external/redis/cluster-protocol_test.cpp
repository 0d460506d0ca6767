/*
 * Feeds hand-built replies and error texts to the pure parsing side of the cluster and sentinel
 * code, with no server or socket. Keys are hashed to slots, redirect errors are parsed into a slot
 * and an address, CLUSTER SLOTS replies become a slot map, and sentinel replies yield a master's
 * address or a role. A node that names no host takes that of the node asked, in redirects and slot
 * maps alike. Malformed input must come back as an empty or failed result.
 */
#include "gateway/external/redis/cluster-protocol.hpp"

#include <gtest/gtest.h>

namespace qf::gateway::external::redis {
namespace {

// The fields of a Reply go in order: kind, text, integer, elements. Those a kind has no use for
// stay empty or zero.
Reply integer(std::int64_t n) { return Reply{Reply::Kind::Integer, {}, n, {}}; }
Reply text(std::string s) { return Reply{Reply::Kind::String, std::move(s), 0, {}}; }
Reply array(std::vector<Reply> e) { return Reply{Reply::Kind::Array, {}, 0, std::move(e)}; }
// The shape of a node in a CLUSTER SLOTS range: host, port, then an id that no test here checks.
Reply node(std::string host, std::int64_t port) { return array({text(std::move(host)), integer(port), text("id")}); }

TEST(KeySlot, TheClusterHashAndItsHashTags) {
  // The cluster's own test vector.
  EXPECT_EQ(CRC16("123456789"), 0x31C3);
  // Fixed slots pin the hash itself (0x31C3 is 12739, already below 16384), while the tagged rows
  // compare against KeySlot of the expected tag. In "foo{{bar}}zap" the tag runs from the first {
  // to the first } after it, so it is "{bar", brace included.
  struct Case {
    std::string key;
    std::uint16_t slot;
  } cases[] = {
      {"123456789", 0x31C3 % 16384},
      {"", 0},
      {"foo", 12182},
      // The text between the first { and the } after it, when not empty.
      {"{user1000}.following", KeySlot("user1000")},
      {"a{user1000}b{other}", KeySlot("user1000")},
      {"foo{}{bar}", KeySlot("foo{}{bar}")},  // an empty tag: the whole key
      {"foo{{bar}}zap", KeySlot("{bar")},
      {"foo{bar}{zap}", KeySlot("bar")},
      {"no close {brace", KeySlot("no close {brace")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeySlot(c.key), c.slot);
    EXPECT_LT(KeySlot(c.key), kSlots);
  }
  // The table row for this key has the same call on both sides, so this inequality is what shows
  // that the later {bar} is not taken as the tag.
  EXPECT_NE(KeySlot("foo{}{bar}"), KeySlot("bar"));
  EXPECT_EQ(KeySlot("{bar}"), KeySlot("bar"));
}

TEST(ParseRedirect, MovedAndAskAndWhatIsNeither) {
  auto moved = ParseRedirect("MOVED 3999 127.0.0.1:6381", "10.0.0.9:7000");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->kind, Redirect::Kind::Moved);
  EXPECT_EQ(moved->slot, 3999);
  EXPECT_EQ(moved->address, "127.0.0.1:6381");
  // 16383 is the last valid slot; 16384 is among the refused texts below. The brackets of an IPv6
  // host stay in the address.
  auto ask = ParseRedirect("ASK 16383 [::1]:7002", "10.0.0.9:7000");
  ASSERT_TRUE(ask);
  EXPECT_EQ(ask->kind, Redirect::Kind::Ask);
  EXPECT_EQ(ask->slot, 16383);
  EXPECT_EQ(ask->address, "[::1]:7002");
  // A node that names no host of its own: the host asked.
  struct Hostless {
    std::string_view error, asked, address;
  };
  for (const auto& h : {Hostless{"MOVED 12 :7001", "10.0.0.9:7000", "10.0.0.9:7001"},
                        Hostless{"ASK 12 :7001", "[::1]:7000", "[::1]:7001"},
                        Hostless{"MOVED 12 :7001", "seed.internal:7000", "seed.internal:7001"}}) {
    SCOPED_TRACE(h.asked);
    auto r = ParseRedirect(h.error, h.asked);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, h.address);
  }
  for (std::string_view bad : {"ERR unknown command", "MOVED", "MOVED 3999", "MOVED 16384 h:1", "MOVED x h:1",
                               "ASK -1 h:1", "MOVED 12 nohostport", "moved 12 h:1", "CROSSSLOT Keys"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRedirect(bad, "10.0.0.9:7000"));
  }
}

TEST(SlotMap, FromClusterSlots) {
  // Three masters with a replica each; the third announces no address.
  const Reply reply = array({
      array({integer(0), integer(5460), node("10.0.0.1", 7000), node("10.0.0.4", 7003)}),
      array({integer(5461), integer(10922), node("10.0.0.2", 7001), node("10.0.0.5", 7004)}),
      array({integer(10923), integer(16383), node("", 7002), node("10.0.0.6", 7005)}),
  });
  // The second argument is a bare host, joined with the port each hostless node announces.
  auto m = SlotMap::FromClusterSlots(reply, "seed.internal");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(m->Covers());
  EXPECT_EQ(m->Masters(), 3u);
  // Masters come first in range order, then the replicas.
  EXPECT_EQ(m->Nodes(), (std::vector<std::string>{"10.0.0.1:7000", "10.0.0.2:7001", "seed.internal:7002",
                                                  "10.0.0.4:7003", "10.0.0.5:7004", "10.0.0.6:7005"}));
  // Both ends of a range belong to it, so 5460 and 5461 have different owners.
  EXPECT_EQ(*m->Owner(0), "10.0.0.1:7000");
  EXPECT_EQ(*m->Owner(5460), "10.0.0.1:7000");
  EXPECT_EQ(*m->Owner(5461), "10.0.0.2:7001");
  EXPECT_EQ(*m->Owner(16383), "seed.internal:7002");

  // A master may serve several ranges; slots nobody serves have no owner.
  auto partial = SlotMap::FromClusterSlots(
      array({array({integer(0), integer(9), node("::1", 7000)}), array({integer(20), integer(29), node("::1", 7000)})}),
      "h");
  ASSERT_TRUE(partial);
  EXPECT_FALSE(partial->Covers());
  // Listed for two ranges, the node appears once, its IPv6 host bracketed.
  EXPECT_EQ(partial->Nodes(), std::vector<std::string>{"[::1]:7000"});
  EXPECT_EQ(*partial->Owner(25), "[::1]:7000");
  EXPECT_EQ(partial->Owner(15), nullptr);

  // A cluster whose preferred endpoint is unknown names no host (null):
  // the one asked.
  auto unnamed = SlotMap::FromClusterSlots(
      array({array({integer(0), integer(16383), array({Reply{Reply::Kind::Nil, {}, 0, {}}, integer(7000), text("id")})})}),
      "seed.internal");
  ASSERT_TRUE(unnamed) << unnamed.error().Message();
  EXPECT_EQ(unnamed->Nodes(), std::vector<std::string>{"seed.internal:7000"});

  struct Bad {
    std::string name;
    Reply reply;
  } bad[] = {
      {"an error", Reply{Reply::Kind::Error, "ERR This instance has cluster support disabled", 0, {}}},
      {"not an array", integer(1)},
      {"a range without a master", array({array({integer(0), integer(1)})})},
      {"a range past the last slot", array({array({integer(0), integer(16384), node("h", 1)})})},
      {"a range backwards", array({array({integer(9), integer(1), node("h", 1)})})},
      {"a master without a port", array({array({integer(0), integer(1), array({text("h")})})})},
      {"a port out of range", array({array({integer(0), integer(1), node("h", 70000)})})},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    auto r = SlotMap::FromClusterSlots(b.reply, "h");
    // An assertion, since error() below may be read only from a failed result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind("Redis: CLUSTER SLOTS: ", 0), 0u) << r.error().Message();
  }
}

TEST(SentinelReplies, MasterAddressAndRole) {
  auto addr = ParseMasterAddress(array({text("127.0.0.1"), text("6380")}), "pushes");
  ASSERT_TRUE(addr);
  EXPECT_EQ(*addr, "127.0.0.1:6380");
  // An empty Reply stands for the answer about an unknown name, which the message quotes.
  auto unknown = ParseMasterAddress(Reply{}, "pushes");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "Redis: the sentinel knows no master named \"pushes\"");
  EXPECT_FALSE(ParseMasterAddress(array({text("h")}), "pushes"));

  // The role is the first element; the others do not affect the result.
  auto role = ParseRole(array({text("master"), integer(0), array({})}));
  ASSERT_TRUE(role);
  EXPECT_EQ(*role, "master");
  EXPECT_FALSE(ParseRole(integer(3)));
}

}  // namespace
}  // namespace qf::gateway::external::redis
