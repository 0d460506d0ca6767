#pragma once
// The framework's counters: the member listener's upgrades, the WebSocket
// connections' messages, bytes, close codes and deadlines, kept per thread
// (per-thread.hpp) and summed by a scrape. What is built on the framework
// keeps its own counters the same way.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "lib/metrics/per-thread.hpp"

namespace qf::metrics {

// Counters without labels of their own beyond the one they stand for.
enum class Counter : std::uint8_t {
  // Answers to upgrade requests on the member listener.
  UpgradeSwitched,      // 101
  UpgradeNotAcceptable, // 406: the servlet's handshake refused it
  UpgradeInternal,      // 500: no servlet, or the upgrade failed
  UpgradeUnavailable,   // 503: the connection limit
  UpgradeTooManyRequests,  // 429: the servlet's handshake refused it for a limit of its own
  UpgradeOther,         // any other refusal (a malformed upgrade request)
  // Whole data messages and their payload bytes.
  MessagesIn,
  MessagesOut,
  BytesIn,
  BytesOut,
  // Connections ended by a deadline.
  WriteTimeouts,
  SlowConsumerCloses,  // sessions closed because their queue would pass maxQueuedBytes
  PongTimeouts,
  // Connections closed at accept: their address had its bound of handshakes.
  HandshakesRefusedPerAddress,
  kCount
};

enum class Gauge : std::uint8_t { ConnectionsOpen, SessionsOpen, kCount };

// Close codes 1000..1015 have a cell each; every other code shares one.
inline constexpr int kFirstCloseCode = 1000;
inline constexpr std::size_t kCloseSlots = 17;

constexpr std::size_t CloseSlot(int code) {
  return code >= kFirstCloseCode && code < kFirstCloseCode + static_cast<int>(kCloseSlots) - 1
             ? static_cast<std::size_t>(code - kFirstCloseCode)
             : kCloseSlots - 1;
}

// One thread's cells.
struct Cells {
  std::array<Cell, static_cast<std::size_t>(Counter::kCount)> counters{};
  std::array<std::atomic<std::int64_t>, static_cast<std::size_t>(Gauge::kCount)> gauges{};
  std::array<Cell, kCloseSlots> closeSent{};
  std::array<Cell, kCloseSlots> closeReceived{};
};

inline Cells& Local() { return PerThread<Cells>::Local(); }
inline void Add(Counter c, std::uint64_t n = 1) { Bump(Local().counters[static_cast<std::size_t>(c)], n); }
inline void Move(Gauge g, std::int64_t by) { Bump(Local().gauges[static_cast<std::size_t>(g)], by); }
inline void CloseSent(int code) { Bump(Local().closeSent[CloseSlot(code)], 1); }
inline void CloseReceived(int code) { Bump(Local().closeReceived[CloseSlot(code)], 1); }

// The sums over every thread at one moment.
struct Totals {
  std::array<std::uint64_t, static_cast<std::size_t>(Counter::kCount)> counters{};
  std::array<std::int64_t, static_cast<std::size_t>(Gauge::kCount)> gauges{};
  std::array<std::uint64_t, kCloseSlots> closeSent{};
  std::array<std::uint64_t, kCloseSlots> closeReceived{};

  std::uint64_t operator[](Counter c) const { return counters[static_cast<std::size_t>(c)]; }
  std::int64_t operator[](Gauge g) const { return gauges[static_cast<std::size_t>(g)]; }
};

// Sums every thread's cells; takes the lock that attaching threads take.
Totals Sum();

}  // namespace qf::metrics
