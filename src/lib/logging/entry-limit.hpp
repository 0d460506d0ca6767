#pragma once
// A bound on the entries that one source (a member's connection) may write:
// a peer that sends garbage as fast as it can must not fill the disk. It is
// kept in the source's own frame, so it stays a few bytes.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace qf::logging {

class EntryLimit {
 public:
  using Clock = std::chrono::steady_clock;
  // Entries written per second of the clock; those past it are held back.
  static constexpr std::uint16_t kPerSecond = 5;

  // Whether an entry may be written at `now`. `heldBack` is set to how many
  // were held back since the last one that passed (mostly 0): the caller
  // says so before writing this one.
  bool Pass(Clock::time_point now, std::uint32_t& heldBack);

  // How many were held back since the last entry that passed; the count
  // starts again from 0. For the source's last word.
  std::uint32_t TakeHeldBack();
  // Entries that passed here but are held back by another bound (with the
  // count Pass gave, when it is not told now): told with the others.
  void HoldBack(std::uint32_t n = 1);

 private:
  std::uint32_t second_ = 0;  // the clock's second that `written_` counts
  std::uint16_t written_ = 0;
  std::uint32_t heldBack_ = 0;
};

// One EntryLimit for a source whose entries come from many tasks at once
// (the push subscriber's channels and dispatch): any thread.
class SharedEntryLimit {
 public:
  bool Pass(EntryLimit::Clock::time_point now, std::uint32_t& heldBack) {
    std::lock_guard lk(mu_);
    return limit_.Pass(now, heldBack);
  }
  std::uint32_t TakeHeldBack() {
    std::lock_guard lk(mu_);
    return limit_.TakeHeldBack();
  }

 private:
  std::mutex mu_;
  EntryLimit limit_;
};

// The entries of each of many sources together, by key (a member's
// connections, by member id): at most EntryLimit::kPerSecond a second for
// one key. Only the current second is kept. Any thread.
class KeyedEntryLimit {
 public:
  bool Pass(std::string_view key, EntryLimit::Clock::time_point now);

 private:
  std::mutex mu_;
  std::uint32_t second_ = 0;
  std::unordered_map<std::string, std::uint16_t> written_;
};

}  // namespace qf::logging
