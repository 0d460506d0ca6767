#pragma once
// Counters kept in cells that belong to one thread each: the thread that
// counts writes its own cell with a plain load and store (no lock, no
// read-modify-write shared with another core), and a scrape sums the cells
// of every thread. A thread's cells outlive it and are handed to the next
// thread that starts counting, so totals never go back.
//
// A set of counters is a struct of cells (PerThread<Cells>); each set has
// its own cells per thread, so the framework and what is built on it keep
// theirs apart.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace qf::metrics {

using Cell = std::atomic<std::uint64_t>;

// Only the owning thread writes a cell, so a relaxed load and store is a
// whole increment; a scrape's relaxed load sees a value that was written.
template <class T, class N>
inline void Bump(std::atomic<T>& cell, N n) {
  cell.store(cell.load(std::memory_order_relaxed) + static_cast<T>(n), std::memory_order_relaxed);
}

template <class T>
inline T Load(const std::atomic<T>& cell) {
  return cell.load(std::memory_order_relaxed);
}

// Sums cell by cell.
template <class T, class U, std::size_t N>
inline void AddAll(std::array<T, N>& to, const std::array<std::atomic<U>, N>& from) {
  for (std::size_t i = 0; i < N; ++i) to[i] += static_cast<T>(Load(from[i]));
}

// The cells of `C` of every thread that counted: `C` is a struct of cells,
// value-initialised.
template <class C>
class PerThread {
 public:
  // The calling thread's cells.
  static C& Local() {
    C* c = tCells;
    return c != nullptr ? *c : attach();
  }

  // Calls `f` on every thread's cells, under the lock attaching threads take.
  template <class F>
  static void ForEach(F&& f) {
    pool& p = thePool();
    std::lock_guard lk(p.mu);
    for (const auto& c : p.all) f(static_cast<const C&>(*c));
  }

 private:
  struct pool {
    std::mutex mu;
    std::vector<std::unique_ptr<C>> all;  // never shrinks: sums never go back
    std::vector<C*> free;                 // cells of threads that ended
  };
  // Left to the end of the process on purpose: threads may still count
  // while static objects are destroyed.
  static pool& thePool() {
    static pool* p = new pool;
    return *p;
  }
  // Gives the thread's cells back when it ends.
  struct owner {
    C* cells = nullptr;
    ~owner() {
      if (cells == nullptr) return;
      pool& p = thePool();
      std::lock_guard lk(p.mu);
      p.free.push_back(cells);
    }
  };
  static C& attach() {
    static thread_local owner own;
    pool& p = thePool();
    std::lock_guard lk(p.mu);
    if (!p.free.empty()) {
      own.cells = p.free.back();
      p.free.pop_back();
    } else {
      p.all.push_back(std::make_unique<C>());
      own.cells = p.all.back().get();
    }
    tCells = own.cells;
    return *own.cells;
  }
  // Null until the thread first counts.
  static inline constinit thread_local C* tCells = nullptr;
};

// Upper bounds of the histogram buckets, in seconds; the last bucket is +Inf.
inline constexpr std::array<double, 14> kBucketBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                         0.1,    0.25,  0.5,    1,     2.5,   5,     10};

// One thread's cells of a histogram of durations.
struct HistogramCells {
  std::array<Cell, kBucketBounds.size() + 1> buckets{};  // not cumulative; they sum to the count
  Cell sumNanos{0};
};

// Counts `d` into the owning thread's `c`.
void Observe(HistogramCells& c, std::chrono::nanoseconds d);

// A histogram summed over every thread.
struct HistogramTotals {
  std::array<std::uint64_t, kBucketBounds.size() + 1> buckets{};  // not cumulative
  std::uint64_t count = 0;  // the buckets' sum, so that it always matches them
  std::uint64_t sumNanos = 0;

  void Add(const HistogramCells& c);
};

}  // namespace qf::metrics
