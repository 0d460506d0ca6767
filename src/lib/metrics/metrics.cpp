/*
 * Sorts durations into histogram buckets and adds up the threads' cells for a scrape.
 */
#include "lib/metrics/metrics.hpp"

namespace qf::metrics {

void Observe(HistogramCells& c, std::chrono::nanoseconds d) {
  const double seconds = std::chrono::duration<double>(d).count();
  // A duration equal to a bound stays in its bucket; those past the last bound take the extra
  // cell.
  std::size_t i = 0;
  while (i < kBucketBounds.size() && seconds > kBucketBounds[i]) ++i;
  Bump(c.buckets[i], 1);
  Bump(c.sumNanos, d.count() > 0 ? d.count() : 0);
}

void HistogramTotals::Add(const HistogramCells& c) {
  for (std::size_t b = 0; b < buckets.size(); ++b) {
    const std::uint64_t n = Load(c.buckets[b]);
    buckets[b] += n;
    // Derived from the buckets, so the two agree.
    count += n;
  }
  sumNanos += Load(c.sumNanos);
}

Totals Sum() {
  Totals t;
  PerThread<Cells>::ForEach([&t](const Cells& c) {
    AddAll(t.counters, c.counters);
    AddAll(t.gauges, c.gauges);
    AddAll(t.closeSent, c.closeSent);
    AddAll(t.closeReceived, c.closeReceived);
  });
  return t;
}

}  // namespace qf::metrics
