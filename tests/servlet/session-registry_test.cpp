#include "servlet/session-registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

namespace qf::app::servlet {
namespace {

// A registry whose member hooks write down what they are told, in order.
struct Recorded {
  sessionRegistry registry;
  std::vector<std::string> events;  // written under the registry's lock

  Recorded() {
    registry.OnFirstSession = [this](std::string_view m) { events.push_back("first " + std::string(m)); };
    registry.OnLastSession = [this](std::string_view m) { events.push_back("last " + std::string(m)); };
  }
  // Each entry gets a context of its own, which tells the entries apart.
  server::ServletCtxPtr Store(const std::string& id, const std::string& member,
                              sessionRegistry::Reservation held = {}) {
    auto ctx = server::NewServletCtx(server::NewServerCtx());
    registry.Store(id, connection{member, ctx}, std::move(held));
    return ctx;
  }
  std::vector<std::string> Take() { return std::exchange(events, {}); }
  std::set<server::ServletCtx*> ContextsOf(const std::string& member) {
    std::set<server::ServletCtx*> out;
    for (const auto& c : registry.Member(member)) {
      EXPECT_EQ(c.targetID, member);
      out.insert(c.servletCtx.get());
    }
    EXPECT_EQ(out.size(), registry.SessionsOf(member).size());
    EXPECT_EQ(out.size(), registry.SessionCount(member));
    return out;
  }
};

using Events = std::vector<std::string>;

// The index answers by member what a walk over every entry would, and
// tells of a member's first session and of its last as they happen.
TEST(SessionRegistry, TheMemberIndexFollowsStoreAndDelete) {
  Recorded r;
  auto a1 = r.Store("a1", "m1");
  auto a2 = r.Store("a2", "m1");
  auto b1 = r.Store("b1", "m2");
  auto c1 = r.Store("c1", "m3");
  EXPECT_EQ(r.Take(), (Events{"first m1", "first m2", "first m3"}));
  EXPECT_EQ(r.ContextsOf("m1"), (std::set<server::ServletCtx*>{a1.get(), a2.get()}));
  EXPECT_EQ(r.ContextsOf("m2"), (std::set<server::ServletCtx*>{b1.get()}));
  EXPECT_TRUE(r.ContextsOf("M1").empty());  // exact bytes
  EXPECT_TRUE(r.ContextsOf("m").empty());
  EXPECT_EQ(r.registry.Size(), 4u);

  // Not the last of m1: no word; then the last.
  r.registry.Delete("a1");
  EXPECT_EQ(r.ContextsOf("m1"), (std::set<server::ServletCtx*>{a2.get()}));
  EXPECT_TRUE(r.Take().empty());
  r.registry.Delete("a2");
  EXPECT_EQ(r.Take(), (Events{"last m1"}));
  EXPECT_TRUE(r.ContextsOf("m1").empty());
  EXPECT_FALSE(r.registry.SessionOf("a2"));
  r.registry.Delete("a2");  // gone already
  r.registry.Delete("never");
  EXPECT_TRUE(r.Take().empty());

  // Back again: first once more.
  auto a3 = r.Store("a3", "m1");
  EXPECT_EQ(r.Take(), (Events{"first m1"}));

  // An id stored again replaces its entry: in place for the same member,
  // moved for another (the last of m2 leaves, m1 gains one).
  auto b1again = r.Store("b1", "m2");
  EXPECT_TRUE(r.Take().empty());
  EXPECT_EQ(r.ContextsOf("m2"), (std::set<server::ServletCtx*>{b1again.get()}));
  auto b1moved = r.Store("b1", "m1");
  EXPECT_EQ(r.Take(), (Events{"last m2"}));
  EXPECT_EQ(r.ContextsOf("m1"), (std::set<server::ServletCtx*>{a3.get(), b1moved.get()}));
  EXPECT_EQ(r.registry.SessionCount("m2"), 0u);

  // Publishing fills in what delivery gets, entry by entry.
  EXPECT_EQ(r.registry.SessionsOf("m3"), (std::vector<std::shared_ptr<server::socket::Session>>{nullptr}));
  EXPECT_EQ(r.registry.SessionOf("c1"), std::optional<std::shared_ptr<server::socket::Session>>(nullptr));

  for (const char* id : {"a3", "b1", "c1"}) r.registry.Delete(id);
  EXPECT_EQ(r.Take(), (Events{"last m1", "last m3"}));
  EXPECT_EQ(r.registry.Size(), 0u);
}

// A reservation holds a member's place from the handshake on: it counts
// against the limit until it is dropped or becomes a registration, and it
// never tells of a first or last session.
TEST(SessionRegistry, ReservationsHoldPlacesUntilStoredOrDropped) {
  Recorded r;
  auto one = r.registry.Reserve("m1", 2);
  auto two = r.registry.Reserve("m1", 2);
  EXPECT_TRUE(one);
  EXPECT_TRUE(two);
  EXPECT_FALSE(r.registry.Reserve("m1", 2));
  EXPECT_TRUE(r.registry.Reserve("m2", 1));  // another member's places are its own
  EXPECT_FALSE(r.registry.Reserve("m3", 0));
  EXPECT_EQ(r.registry.SessionCount("m1"), 0u);
  EXPECT_TRUE(r.Take().empty());

  // Dropped (an upgrade that failed): the place is free again.
  two = {};
  auto again = r.registry.Reserve("m1", 2);
  EXPECT_TRUE(again);

  // Moved, it is still one place.
  sessionRegistry::Reservation moved = std::move(again);
  EXPECT_FALSE(again);
  EXPECT_TRUE(moved);
  EXPECT_FALSE(r.registry.Reserve("m1", 2));

  // Stored: the place is the session's, and stays taken until it ends.
  r.Store("s1", "m1", std::move(one));
  EXPECT_EQ(r.Take(), (Events{"first m1"}));
  EXPECT_EQ(r.registry.SessionCount("m1"), 1u);
  EXPECT_FALSE(r.registry.Reserve("m1", 2));
  moved = {};
  EXPECT_TRUE(r.registry.Reserve("m1", 2));  // dropped at once: a temporary
  auto third = r.registry.Reserve("m1", 2);
  EXPECT_TRUE(third);
  EXPECT_FALSE(r.registry.Reserve("m1", 2));
  r.registry.Delete("s1");
  EXPECT_EQ(r.Take(), (Events{"last m1"}));
  EXPECT_TRUE(r.registry.Reserve("m1", 2));

  // A reservation of another member does not become the entry: its place
  // is given back.
  auto forM2 = r.registry.Reserve("m2", 1);
  EXPECT_TRUE(forM2);
  r.Store("s2", "m1", std::move(forM2));
  EXPECT_TRUE(r.registry.Reserve("m2", 1));
  EXPECT_EQ(r.registry.SessionCount("m1"), 1u);
}

// The registry is reached from every loop at once. Each thread registers
// and ends sessions of shared members, and takes places under a limit of
// kCap for one member: the limit holds at every moment, each member hears
// first and last alternately, and nothing is left over at the end.
TEST(SessionRegistry, ConcurrentRegistrationsKeepCountsHooksAndLimits) {
  constexpr int kThreads = 8, kRounds = 2000, kMembers = 5;
  constexpr std::size_t kCap = 3;
  sessionRegistry registry;
  std::map<std::string, std::vector<char>> heard;  // written under the registry's lock
  registry.OnFirstSession = [&](std::string_view m) { heard[std::string(m)].push_back('f'); };
  registry.OnLastSession = [&](std::string_view m) { heard[std::string(m)].push_back('l'); };
  std::atomic<int> capped{0};
  std::atomic<int> mostCapped{0};

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const std::string member = "m" + std::to_string((t + i) % kMembers);
        const std::string id = std::to_string(t) + "/" + std::to_string(i);
        registry.Store(id, connection{member, nullptr});
        EXPECT_GE(registry.SessionCount(member), 1u);
        EXPECT_FALSE(registry.SessionsOf(member).empty());

        // A place under the limit, held as a reservation or, every other
        // time, as the session it became.
        if (auto place = registry.Reserve("capped", kCap)) {
          const int now = ++capped;
          int most = mostCapped.load();
          while (now > most && !mostCapped.compare_exchange_weak(most, now)) {
          }
          // Counted down before the place goes back: the count never
          // exceeds the places held.
          if (i % 2 == 0) {
            registry.Store("capped " + id, connection{"capped", nullptr}, std::move(place));
            --capped;
            registry.Delete("capped " + id);
          } else {
            --capped;
            place = {};
          }
        }
        registry.Delete(id);
      }
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_LE(mostCapped.load(), static_cast<int>(kCap));
  EXPECT_GT(mostCapped.load(), 0);
  EXPECT_EQ(registry.Size(), 0u);
  for (int m = 0; m < kMembers; ++m) {
    const std::string member = "m" + std::to_string(m);
    SCOPED_TRACE(member);
    EXPECT_EQ(registry.SessionCount(member), 0u);
    const auto& seq = heard[member];
    ASSERT_FALSE(seq.empty());
    EXPECT_EQ(seq.size() % 2, 0u);
    for (std::size_t k = 0; k < seq.size(); ++k) EXPECT_EQ(seq[k], k % 2 == 0 ? 'f' : 'l') << k;
  }
  // Every place was given back.
  std::vector<sessionRegistry::Reservation> all;
  for (std::size_t k = 0; k < kCap; ++k) all.push_back(registry.Reserve("capped", kCap));
  EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](const auto& r) { return static_cast<bool>(r); }));
  EXPECT_FALSE(registry.Reserve("capped", kCap));
}

}  // namespace
}  // namespace qf::app::servlet
