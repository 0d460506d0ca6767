/*
 * Both limits count entries by whole seconds of the clock and start afresh when the second
 * changes. EntryLimit tallies what it refuses until an entry passes; KeyedEntryLimit just refuses.
 */
#include "lib/logging/entry-limit.hpp"

#include <limits>

namespace qf::logging {

bool EntryLimit::Pass(Clock::time_point now, std::uint32_t& heldBack) {
  // Seconds wrap after 136 years of uptime; a wrong window then is harmless.
  const auto second = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  if (second != second_) {
    second_ = second;
    written_ = 0;
  }
  if (written_ >= kPerSecond) {
    // Stops at the maximum, as wrapping to 0 would hide a long flood.
    if (heldBack_ < std::numeric_limits<std::uint32_t>::max()) ++heldBack_;
    return false;
  }
  ++written_;
  heldBack = TakeHeldBack();
  return true;
}

void EntryLimit::HoldBack(std::uint32_t n) {
  // Compares with the room left, since testing the sum itself could overflow.
  heldBack_ = n > std::numeric_limits<std::uint32_t>::max() - heldBack_ ? std::numeric_limits<std::uint32_t>::max()
                                                                        : heldBack_ + n;
}

bool KeyedEntryLimit::Pass(std::string_view key, EntryLimit::Clock::time_point now) {
  const auto second = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  std::lock_guard lk(mu_);
  if (second != second_) {
    second_ = second;
    // Dropping old keys bounds the map to those seen this second.
    written_.clear();
  }
  auto [it, fresh] = written_.try_emplace(std::string(key), 0);
  if (it->second >= EntryLimit::kPerSecond) return false;
  ++it->second;
  return true;
}

std::uint32_t EntryLimit::TakeHeldBack() {
  const std::uint32_t n = heldBack_;
  heldBack_ = 0;
  return n;
}

}  // namespace qf::logging
