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

TEST(Metrics, LabelledCellsAndHistogramBuckets) {
  const Totals before = Sum();
  CloseSent(1001);
  CloseSent(1001);
  CloseSent(4000);  // no cell of its own
  CloseReceived(1000);
  RpcStatus(4);    // DeadlineExceeded
  RpcStatus(99);   // beyond the known codes
  Observe(Histogram::RpcLatency, 300us);   // first bucket: <= 0.5 ms
  Observe(Histogram::RpcLatency, 1ms);     // a bound belongs to its bucket
  Observe(Histogram::RpcLatency, 20s);     // +Inf
  const Totals after = Sum();
  EXPECT_EQ(after.closeSent[CloseSlot(1001)] - before.closeSent[CloseSlot(1001)], 2u);
  EXPECT_EQ(after.closeSent[kCloseSlots - 1] - before.closeSent[kCloseSlots - 1], 1u);
  EXPECT_EQ(after.closeReceived[CloseSlot(1000)] - before.closeReceived[CloseSlot(1000)], 1u);
  EXPECT_EQ(CloseSlot(1015), 15u);
  EXPECT_EQ(CloseSlot(999), kCloseSlots - 1);
  EXPECT_EQ(after.rpcStatus[4] - before.rpcStatus[4], 1u);
  EXPECT_EQ(after.rpcStatus[kStatusSlots - 1] - before.rpcStatus[kStatusSlots - 1], 1u);

  const auto& h = after[Histogram::RpcLatency];
  const auto& h0 = before[Histogram::RpcLatency];
  EXPECT_EQ(h.buckets[0] - h0.buckets[0], 1u);
  EXPECT_EQ(h.buckets[1] - h0.buckets[1], 1u);
  EXPECT_EQ(h.buckets.back() - h0.buckets.back(), 1u);
  EXPECT_EQ(h.count - h0.count, 3u);
  EXPECT_EQ(h.sumNanos - h0.sumNanos, std::uint64_t((300us + 1ms + 20s) / 1ns));
}

}  // namespace
}  // namespace qf::metrics
