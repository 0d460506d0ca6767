#pragma once
// The gateway's counters, kept in cells that belong to one thread each:
// the thread that counts writes its own cell with a plain load and store
// (no lock, no read-modify-write shared with another core), and a scrape
// sums the cells of every thread. A thread's cells outlive it and are
// handed to the next thread that starts counting, so totals never go back.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace qf::metrics {

// Counters without labels of their own beyond the one they stand for.
enum class Counter : std::uint8_t {
  // Answers to upgrade requests on the member listener.
  UpgradeSwitched,      // 101
  UpgradeNotAcceptable, // 406: the servlet's handshake refused it
  UpgradeInternal,      // 500: no servlet, or the upgrade failed
  UpgradeUnavailable,   // 503: the connection limit
  UpgradeOther,         // any other refusal (a malformed upgrade request)
  // Member tokens refused at the upgrade, by reason (each also a 406).
  TokenRefusedSignature,
  TokenRefusedExpired,
  TokenRefusedNotYetValid,
  TokenRefusedUnknownKid,
  TokenRefusedClaims,
  TokenRefusedMalformed,
  // Sessions closed because their token expired.
  TokenExpiryCloses,
  // Whole data messages and their payload bytes.
  MessagesIn,
  MessagesOut,
  BytesIn,
  BytesOut,
  // Member requests by what became of them, beside the central API's own
  // answers (RpcOk, and the per-status-code cells).
  RpcOk,
  RpcParseError,     // the message was no JSON-RPC 2.0 request (parse error, invalid request)
  RpcInvalidParams,  // answered with -32602
  RpcInternalError,  // the answer could not be written; -32603
  RpcNotSent,        // no central API client, a method name it cannot route, or text that is not UTF-8
  // Push messages.
  PushReceived,             // data messages on a subscribed Redis channel
  PushUndecodable,          // of those, payloads that were no push message
  PushDelivered,            // payloads handed to a session's write loop
  PushDroppedNoSession,     // a target without a session on this gateway
  PushDroppedNoWriteQueue,  // a session whose message loop had not started yet
  PushDroppedEnded,         // a session whose connection ended during delivery
  // The push subscriber's Redis connection.
  RedisConnectionLost,
  RedisReconnected,
  // A Redis Cluster's or a Sentinel set's topology.
  RedisRedirects,  // MOVED and ASK followed
  RedisFailovers,  // a new master followed (a cluster's masters changed, or the sentinels named another)
  MemberSubscribeBatches,  // pipelined writes of member channels' SSUBSCRIBE or SUNSUBSCRIBE
  // Connections ended by a deadline.
  WriteTimeouts,
  SlowConsumerCloses,  // sessions closed because their queue would pass maxQueuedBytes
  PongTimeouts,
  kCount
};

enum class Gauge : std::uint8_t { ConnectionsOpen, SessionsOpen, MemberChannels, kCount };

// MemberSubscribeBatch: from a batch's write to its last confirmation.
enum class Histogram : std::uint8_t { RpcLatency, CallLockWait, MemberSubscribeBatch, kCount };

// Upper bounds of the histogram buckets, in seconds; the last bucket is +Inf.
inline constexpr std::array<double, 14> kBucketBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                         0.1,    0.25,  0.5,    1,     2.5,   5,     10};

// Close codes 1000..1015 have a cell each; every other code shares one.
inline constexpr int kFirstCloseCode = 1000;
inline constexpr std::size_t kCloseSlots = 17;
// gRPC status codes 0..16 have a cell each (0 stays unused), others share one.
inline constexpr std::size_t kStatusSlots = 18;

constexpr std::size_t CloseSlot(int code) {
  return code >= kFirstCloseCode && code < kFirstCloseCode + static_cast<int>(kCloseSlots) - 1
             ? static_cast<std::size_t>(code - kFirstCloseCode)
             : kCloseSlots - 1;
}
constexpr std::size_t StatusSlot(int code) {
  return code >= 0 && code < static_cast<int>(kStatusSlots) - 1 ? static_cast<std::size_t>(code) : kStatusSlots - 1;
}

// One thread's cells.
struct Cells {
  using Cell = std::atomic<std::uint64_t>;
  struct HistogramCells {
    std::array<Cell, kBucketBounds.size() + 1> buckets{};  // not cumulative; they sum to the count
    Cell sumNanos{0};
  };
  std::array<Cell, static_cast<std::size_t>(Counter::kCount)> counters{};
  std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Gauge::kCount)> gauges{};
  std::array<Cell, kCloseSlots> closeSent{};
  std::array<Cell, kCloseSlots> closeReceived{};
  std::array<Cell, kStatusSlots> rpcStatus{};  // central API errors by status code
  std::array<HistogramCells, static_cast<std::size_t>(Histogram::kCount)> histograms{};
};

namespace detail {
// The calling thread's cells; null until it first counts.
inline constinit thread_local Cells* tCells = nullptr;
Cells& Attach();
inline Cells& Local() {
  Cells* c = tCells;
  return c != nullptr ? *c : Attach();
}
// Only the owning thread writes a cell, so a relaxed load and store is a
// whole increment; a scrape's relaxed load sees a value that was written.
template <class T, class N>
inline void Bump(std::atomic<T>& cell, N n) {
  cell.store(cell.load(std::memory_order_relaxed) + static_cast<T>(n), std::memory_order_relaxed);
}
}  // namespace detail

inline void Add(Counter c, std::uint64_t n = 1) { detail::Bump(detail::Local().counters[static_cast<std::size_t>(c)], n); }
inline void Move(Gauge g, std::int64_t by) { detail::Bump(detail::Local().gauges[static_cast<std::size_t>(g)], by); }
inline void CloseSent(int code) { detail::Bump(detail::Local().closeSent[CloseSlot(code)], 1); }
inline void CloseReceived(int code) { detail::Bump(detail::Local().closeReceived[CloseSlot(code)], 1); }
inline void RpcStatus(int code) { detail::Bump(detail::Local().rpcStatus[StatusSlot(code)], 1); }
void Observe(Histogram h, std::chrono::nanoseconds d);

// The sums over every thread at one moment.
struct Totals {
  struct HistogramTotals {
    std::array<std::uint64_t, kBucketBounds.size() + 1> buckets{};  // not cumulative
    std::uint64_t count = 0;  // the buckets' sum, so that it always matches them
    std::uint64_t sumNanos = 0;
  };
  std::array<std::uint64_t, static_cast<std::size_t>(Counter::kCount)> counters{};
  std::array<std::int64_t, static_cast<std::size_t>(Gauge::kCount)> gauges{};
  std::array<std::uint64_t, kCloseSlots> closeSent{};
  std::array<std::uint64_t, kCloseSlots> closeReceived{};
  std::array<std::uint64_t, kStatusSlots> rpcStatus{};
  std::array<HistogramTotals, static_cast<std::size_t>(Histogram::kCount)> histograms{};

  std::uint64_t operator[](Counter c) const { return counters[static_cast<std::size_t>(c)]; }
  std::int64_t operator[](Gauge g) const { return gauges[static_cast<std::size_t>(g)]; }
  const HistogramTotals& operator[](Histogram h) const { return histograms[static_cast<std::size_t>(h)]; }
};

// Sums every thread's cells; takes the lock that attaching threads take.
Totals Sum();

}  // namespace qf::metrics
