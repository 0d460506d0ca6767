#pragma once
// A bound on the entries that one source (a member's connection) may write:
// a peer that sends garbage as fast as it can must not fill the disk. It is
// kept in the source's own frame, so it stays a few bytes.
#include <chrono>
#include <cstdint>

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

 private:
  std::uint32_t second_ = 0;  // the clock's second that `written_` counts
  std::uint16_t written_ = 0;
  std::uint32_t heldBack_ = 0;
};

}  // namespace qf::logging
