#include "lib/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qf::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, CellsOfEveryThreadAreSummedAndOutliveTheirThread) {
  const Totals before = Sum();
  constexpr int kThreads = 8;
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([] {
      for (int n = 0; n < kEach; ++n) {
        Add(Counter::MessagesIn);
        Add(Counter::BytesIn, 3);
      }
      Move(Gauge::ConnectionsOpen, 1);
    });
  }
  for (auto& t : threads) t.join();
  // Opened on those threads, closed on this one: a gauge is a sum too.
  Move(Gauge::ConnectionsOpen, -2);
  const Totals after = Sum();
  EXPECT_EQ(after[Counter::MessagesIn] - before[Counter::MessagesIn], std::uint64_t{kThreads * kEach});
  EXPECT_EQ(after[Counter::BytesIn] - before[Counter::BytesIn], std::uint64_t{3 * kThreads * kEach});
  EXPECT_EQ(after[Gauge::ConnectionsOpen] - before[Gauge::ConnectionsOpen], kThreads - 2);

  // A new thread takes over the cells of one that ended: nothing counted
  // is lost, and it adds to what is there.
  std::thread([] { Add(Counter::MessagesIn, 5); }).join();
  EXPECT_EQ(Sum()[Counter::MessagesIn] - after[Counter::MessagesIn], 5u);
}

TEST(Metrics, ScrapesWhileThreadsCountSeeNoValueGoBack) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&stop] {
      while (!stop.load(std::memory_order_relaxed)) Add(Counter::MessagesOut);
    });
  }
  std::uint64_t last = Sum()[Counter::MessagesOut];
  for (int i = 0; i < 2000; ++i) {
    const std::uint64_t now = Sum()[Counter::MessagesOut];
    ASSERT_GE(now, last);
    last = now;
  }
  stop = true;
  for (auto& t : threads) t.join();
}

TEST(Metrics, LabelledCells) {
  const Totals before = Sum();
  CloseSent(1001);
  CloseSent(1001);
  CloseSent(4000);  // no cell of its own
  CloseReceived(1000);
  const Totals after = Sum();
  EXPECT_EQ(after.closeSent[CloseSlot(1001)] - before.closeSent[CloseSlot(1001)], 2u);
  EXPECT_EQ(after.closeSent[kCloseSlots - 1] - before.closeSent[kCloseSlots - 1], 1u);
  EXPECT_EQ(after.closeReceived[CloseSlot(1000)] - before.closeReceived[CloseSlot(1000)], 1u);
  EXPECT_EQ(CloseSlot(1015), 15u);
  EXPECT_EQ(CloseSlot(999), kCloseSlots - 1);
}

// A set of cells of its own, as a program on the framework keeps: its
// counts stay apart from the framework's, and its histogram fills the
// buckets by their bounds.
struct ownCells {
  std::array<Cell, 1> counters{};
  HistogramCells latency;
};

TEST(Metrics, ASetOfItsOwnIsKeptApart) {
  const Totals framework = Sum();
  std::thread([] {
    Bump(PerThread<ownCells>::Local().counters[0], 7);
    Observe(PerThread<ownCells>::Local().latency, 300us);  // first bucket: <= 0.5 ms
    Observe(PerThread<ownCells>::Local().latency, 1ms);    // a bound belongs to its bucket
    Observe(PerThread<ownCells>::Local().latency, 20s);    // +Inf
  }).join();
  std::uint64_t own = 0;
  HistogramTotals h;
  PerThread<ownCells>::ForEach([&](const ownCells& c) {
    own += Load(c.counters[0]);
    h.Add(c.latency);
  });
  EXPECT_EQ(own, 7u);
  EXPECT_EQ(h.buckets[0], 1u);
  EXPECT_EQ(h.buckets[1], 1u);
  EXPECT_EQ(h.buckets.back(), 1u);
  EXPECT_EQ(h.count, 3u);
  EXPECT_EQ(h.sumNanos, std::uint64_t((300us + 1ms + 20s) / 1ns));
  EXPECT_EQ(Sum().counters, framework.counters);
}

}  // namespace
}  // namespace qf::metrics
