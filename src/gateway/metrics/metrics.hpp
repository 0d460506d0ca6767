#pragma once
// The gateway's own counters: member requests and the central API's
// answers, push messages and their deliveries, the push subscriber's Redis
// connection. Kept per thread and summed like the framework's
// (lib/metrics/per-thread.hpp); the admin listener serves both.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "lib/metrics/per-thread.hpp"

namespace qf::gateway::metrics {

using qf::metrics::Cell;
using qf::metrics::HistogramTotals;

enum class Counter : std::uint8_t {
  // Member requests by what became of them, beside the central API's own
  // answers (RpcOk, and the per-status-code cells).
  RpcOk,
  RpcParseError,     // the message was no JSON-RPC 2.0 request (parse error, invalid request)
  RpcInvalidParams,  // answered with -32602
  RpcInternalError,  // the answer could not be written; -32603
  RpcNotSent,        // no central API client, a method name it cannot route, text that is not UTF-8, or a session that ended while its call waited
  RpcRateLimited,    // over the session's requestRate: a request answered -32005, a notification dropped
  RateLimitCloses,   // sessions closed far over their requestRate
  // Member tokens refused at the upgrade, by reason (each also a 406).
  TokenRefusedSignature,
  TokenRefusedExpired,
  TokenRefusedNotYetValid,
  TokenRefusedUnknownKid,
  TokenRefusedClaims,
  TokenRefusedMalformed,
  // Sessions closed because their token expired.
  TokenExpiryCloses,
  // Push messages.
  PushReceived,             // payloads on a subscribed channel of the push source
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
  kCount
};

enum class Gauge : std::uint8_t {
  MemberChannels,  // member channels held (member routing)
  kCount
};

// MemberSubscribeBatch: from a batch's write to its last confirmation.
enum class Histogram : std::uint8_t { RpcLatency, CallLockWait, MemberSubscribeBatch, kCount };

// gRPC status codes 0..16 have a cell each (0 stays unused), others share one.
inline constexpr std::size_t kStatusSlots = 18;

constexpr std::size_t StatusSlot(int code) {
  return code >= 0 && code < static_cast<int>(kStatusSlots) - 1 ? static_cast<std::size_t>(code) : kStatusSlots - 1;
}

// One thread's cells.
struct Cells {
  std::array<Cell, static_cast<std::size_t>(Counter::kCount)> counters{};
  std::array<Cell, kStatusSlots> rpcStatus{};  // central API errors by status code
  std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Gauge::kCount)> gauges{};
  std::array<qf::metrics::HistogramCells, static_cast<std::size_t>(Histogram::kCount)> histograms{};
};

inline Cells& Local() { return qf::metrics::PerThread<Cells>::Local(); }
inline void Add(Counter c, std::uint64_t n = 1) { qf::metrics::Bump(Local().counters[static_cast<std::size_t>(c)], n); }
inline void Move(Gauge g, std::int64_t by) { qf::metrics::Bump(Local().gauges[static_cast<std::size_t>(g)], by); }
inline void RpcStatus(int code) { qf::metrics::Bump(Local().rpcStatus[StatusSlot(code)], 1); }
inline void Observe(Histogram h, std::chrono::nanoseconds d) {
  qf::metrics::Observe(Local().histograms[static_cast<std::size_t>(h)], d);
}

// The sums over every thread at one moment.
struct Totals {
  std::array<std::uint64_t, static_cast<std::size_t>(Counter::kCount)> counters{};
  std::array<std::uint64_t, kStatusSlots> rpcStatus{};
  std::array<std::int64_t, static_cast<std::size_t>(Gauge::kCount)> gauges{};
  std::array<HistogramTotals, static_cast<std::size_t>(Histogram::kCount)> histograms{};

  std::uint64_t operator[](Counter c) const { return counters[static_cast<std::size_t>(c)]; }
  std::int64_t operator[](Gauge g) const { return gauges[static_cast<std::size_t>(g)]; }
  const HistogramTotals& operator[](Histogram h) const { return histograms[static_cast<std::size_t>(h)]; }
};

// Sums every thread's cells.
Totals Sum();

}  // namespace qf::gateway::metrics
