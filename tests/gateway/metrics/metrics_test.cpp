/*
 * Records a few RPC statuses, latencies and counts, then checks how far the summed totals moved
 * between a snapshot taken before and one taken after, so counts already present do not matter.
 */
#include "gateway/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace qf::gateway::metrics {
namespace {

using namespace std::chrono_literals;

TEST(GatewayMetrics, LabelledCellsAndHistogramBuckets) {
  const Totals before = Sum();
  RpcStatus(4);    // DeadlineExceeded
  RpcStatus(99);   // beyond the known codes
  Observe(Histogram::RpcLatency, 300us);   // first bucket: <= 0.5 ms
  Observe(Histogram::RpcLatency, 1ms);     // a bound belongs to its bucket
  Observe(Histogram::RpcLatency, 20s);     // +Inf
  // The thread has ended before the second snapshot, so its 2 must outlive it; the join also
  // orders its write before that read.
  std::thread([] { Add(Counter::PushReceived, 2); }).join();
  const Totals after = Sum();
  EXPECT_EQ(after.rpcStatus[4] - before.rpcStatus[4], 1u);
  // Status 99 lands in the last slot.
  EXPECT_EQ(after.rpcStatus[kStatusSlots - 1] - before.rpcStatus[kStatusSlots - 1], 1u);
  EXPECT_EQ(after[Counter::PushReceived] - before[Counter::PushReceived], 2u);

  const auto& h = after[Histogram::RpcLatency];
  const auto& h0 = before[Histogram::RpcLatency];
  EXPECT_EQ(h.buckets[0] - h0.buckets[0], 1u);
  EXPECT_EQ(h.buckets[1] - h0.buckets[1], 1u);
  EXPECT_EQ(h.buckets.back() - h0.buckets.back(), 1u);
  EXPECT_EQ(h.count - h0.count, 3u);
  // The sum is exact, 20,001,300,000 ns, which would not fit in 32 bits.
  EXPECT_EQ(h.sumNanos - h0.sumNanos, std::uint64_t((300us + 1ms + 20s) / 1ns));
}

}  // namespace
}  // namespace qf::gateway::metrics
