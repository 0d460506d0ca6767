/*
 * Adds every thread's cells into one Totals.
 */
#include "gateway/metrics/metrics.hpp"

namespace qf::gateway::metrics {

Totals Sum() {
  Totals t;
  qf::metrics::PerThread<Cells>::ForEach([&t](const Cells& c) {
    qf::metrics::AddAll(t.counters, c.counters);
    qf::metrics::AddAll(t.rpcStatus, c.rpcStatus);
    // A gauge raised on one thread may be lowered on another: +1 and -1 sum to 0.
    qf::metrics::AddAll(t.gauges, c.gauges);
    for (std::size_t h = 0; h < t.histograms.size(); ++h) t.histograms[h].Add(c.histograms[h]);
  });
  return t;
}

}  // namespace qf::gateway::metrics
