#pragma once
// Whether the central API is reachable, as the calls and the channel tell
// it, and the log entries an operator reads about it: one warn entry when
// calls start failing for unavailability, one info entry when they succeed
// again, as the push subscriber does for its Redis connection. A central
// API that comes and goes does not fill the log: an outage that begins less
// than a minute after the last one was told is only counted, and its end is
// not told either.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string_view>

namespace qf::gateway::external::grpc {

class Availability {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kQuietTime = std::chrono::minutes(1);

  // A call failed with Unavailable (`why`: its error text), or the channel
  // was seen in TRANSIENT_FAILURE (`call` false). Any thread.
  void Unavailable(std::string_view why, bool call, Clock::time_point now);
  // A call succeeded, or the channel was seen READY. Any thread.
  void Available();

 private:
  std::mutex mu_;
  // Written under mu_; read without it first, so that a successful call,
  // the common case, takes no process-wide lock.
  std::atomic<bool> down_{false};
  bool told_ = false;  // the outage under way was told
  bool everTold_ = false;
  Clock::time_point lastTold_{};
  std::uint64_t failedCalls_ = 0;  // in the outage under way
};

}  // namespace qf::gateway::external::grpc
