/*
 * Hands each counting thread a block of cells from a process-wide pool and adds up every block for
 * a scrape. A thread's first count goes through Attach, and later ones find the block through
 * tCells without the lock. The pool's mutex guards the two lists, not the cell values, which are
 * relaxed atomics.
 */
#include "lib/metrics/metrics.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace qf::metrics {

namespace {

struct pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Cells>> all;  // never shrinks: sums never go back
  std::vector<Cells*> free;                 // cells of threads that ended
};

// Left to the end of the process on purpose: threads may still count while
// static objects are destroyed.
pool& thePool() {
  static pool* p = new pool;
  return *p;
}

// Gives the thread's cells back when it ends.
struct owner {
  Cells* cells = nullptr;
  ~owner() {
    if (cells == nullptr) return;
    pool& p = thePool();
    std::lock_guard lk(p.mu);
    p.free.push_back(cells);
  }
};

template <class T>
T load(const std::atomic<T>& a) {
  return a.load(std::memory_order_relaxed);
}

}  // namespace

namespace detail {

Cells& Attach() {
  // A reused block is not zeroed: the next thread counts on top of the old values, which Sum still
  // needs.
  static thread_local owner own;
  pool& p = thePool();
  std::lock_guard lk(p.mu);
  if (!p.free.empty()) {
    own.cells = p.free.back();
    p.free.pop_back();
  } else {
    p.all.push_back(std::make_unique<Cells>());
    own.cells = p.all.back().get();
  }
  tCells = own.cells;
  return *own.cells;
}

}  // namespace detail

void Observe(Histogram h, std::chrono::nanoseconds d) {
  Cells::HistogramCells& c = detail::Local().histograms[static_cast<std::size_t>(h)];
  const double seconds = std::chrono::duration<double>(d).count();
  // A bucket takes values up to and including its bound: 3 ms passes the first three bounds and
  // stops at i = 3 (0.005), while 11 s runs past all of them to i = 14.
  std::size_t i = 0;
  while (i < kBucketBounds.size() && seconds > kBucketBounds[i]) ++i;
  detail::Bump(c.buckets[i], 1);
  detail::Bump(c.sumNanos, d.count() > 0 ? d.count() : 0);
}

Totals Sum() {
  Totals t;
  pool& p = thePool();
  std::lock_guard lk(p.mu);
  for (const auto& c : p.all) {
    for (std::size_t i = 0; i < t.counters.size(); ++i) t.counters[i] += load(c->counters[i]);
    // One thread may move a gauge up and another move it down, so a single block can be negative;
    // only the sum means something.
    for (std::size_t i = 0; i < t.gauges.size(); ++i) t.gauges[i] += load(c->gauges[i]);
    for (std::size_t i = 0; i < kCloseSlots; ++i) {
      t.closeSent[i] += load(c->closeSent[i]);
      t.closeReceived[i] += load(c->closeReceived[i]);
    }
    for (std::size_t i = 0; i < kStatusSlots; ++i) t.rpcStatus[i] += load(c->rpcStatus[i]);
    for (std::size_t h = 0; h < t.histograms.size(); ++h) {
      const auto& from = c->histograms[h];
      auto& to = t.histograms[h];
      for (std::size_t b = 0; b < to.buckets.size(); ++b) {
        const std::uint64_t n = load(from.buckets[b]);
        to.buckets[b] += n;
        to.count += n;
      }
      // Loaded apart from the buckets, so an Observe running meanwhile may show in one and not yet
      // in the other.
      to.sumNanos += load(from.sumNanos);
    }
  }
  return t;
}

}  // namespace qf::metrics
