#include "lib/asio/loop-clock.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace qf {
namespace {

using namespace std::chrono_literals;
using Clock = LoopClock::Clock;

// An entry that records its name when it fires.
struct Named {
  Named(std::string n, std::vector<std::string>& log) : name(std::move(n)), log(&log) {}
  static void fire(void* p) {
    auto* self = static_cast<Named*>(p);
    self->log->push_back(self->name);
    if (self->then) self->then();
  }
  std::string name;
  std::vector<std::string>* log;
  std::function<void()> then;
  LoopClock::Entry entry{&Named::fire, this};
};

TEST(LoopClock, EntriesFireInTheOrderOfTheirDueTimesAsLastSet) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  std::vector<std::string> log;
  Named a("a", log), b("b", log), c("c", log), d("d", log), e("e", log);
  const auto t0 = Clock::now();
  a.entry.Set(ex, t0 + 40ms);
  b.entry.Set(ex, t0 + 10ms);
  c.entry.Set(ex, t0 + 30ms);
  d.entry.Set(ex, t0 + 50ms);
  e.entry.Set(ex, t0 - 1s);  // already passed: fires first
  // Moved earlier than everything else, and later than everything else.
  d.entry.Set(ex, t0 + 5ms);
  b.entry.Set(ex, t0 + 60ms);
  EXPECT_TRUE(b.entry.IsSet());
  EXPECT_EQ(b.entry.Due(), t0 + 60ms);
  ctx.run();
  EXPECT_EQ(log, (std::vector<std::string>{"e", "d", "c", "a", "b"}));
  EXPECT_GE(Clock::now(), t0 + 60ms);
  EXPECT_FALSE(b.entry.IsSet());
}

TEST(LoopClock, CancelledAndDestroyedEntriesNeverFireAndAnEmptyClockLeavesTheLoopNoWork) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  std::vector<std::string> log;
  Named kept("kept", log), cancelled("cancelled", log);
  auto destroyed = std::make_unique<Named>("destroyed", log);
  const auto t0 = Clock::now();
  cancelled.entry.Set(ex, t0 + 10ms);
  destroyed->entry.Set(ex, t0 + 10ms);
  kept.entry.Set(ex, t0 + 20ms);
  cancelled.entry.Cancel();
  destroyed.reset();
  ctx.run();
  EXPECT_EQ(log, (std::vector<std::string>{"kept"}));

  // Nothing left on the clock: the loop ends without waiting for a due
  // time that was set and then taken back.
  ctx.restart();
  kept.entry.Set(ex, Clock::now() + 10s);
  kept.entry.Cancel();
  const auto before = Clock::now();
  ctx.run();
  EXPECT_LT(Clock::now() - before, 5s);
  EXPECT_EQ(log.size(), 1u);
}

TEST(LoopClock, AFiringEntryMaySetItselfAgainAndCancelOthers) {
  asio::io_context ctx;
  auto ex = ctx.get_executor();
  std::vector<std::string> log;
  Named ticker("tick", log), victim("victim", log);
  int ticks = 0;
  ticker.then = [&] {
    if (++ticks < 3) ticker.entry.Set(ex, Clock::now() + 5ms);
    victim.entry.Cancel();
  };
  const auto t0 = Clock::now();
  ticker.entry.Set(ex, t0 + 5ms);
  victim.entry.Set(ex, t0 + 5ms);  // due with the first tick, after it
  ctx.run();
  EXPECT_EQ(log, (std::vector<std::string>{"tick", "tick", "tick"}));
}

}  // namespace
}  // namespace qf
