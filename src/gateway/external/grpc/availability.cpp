/*
 * Turns reports of failure and success into one warning and one recovery line per outage; an
 * outage that begins within kQuietTime of the last warning stays silent at both ends.
 */
#include "gateway/external/grpc/availability.hpp"

#include "lib/logging/logging.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::gateway::external::grpc {

void Availability::Unavailable(std::string_view why, bool call, Clock::time_point now) {
  std::lock_guard lk(mu_);
  if (call) ++failedCalls_;
  if (down_) return;
  down_ = true;
  told_ = !everTold_ || now - lastTold_ >= kQuietTime;
  if (!told_) return;
  everTold_ = true;
  lastTold_ = now;
  logging::Logger().Warnf("GRPC: central API unavailable: {}; calls fail until it is back",
                          util::encoding::EscapeCut(why));
}

void Availability::Available() {
  // This look without the lock spares callers the mutex while the API is up; the second look lets
  // only one of several callers end the outage.
  if (!down_.load(std::memory_order_acquire)) return;
  std::lock_guard lk(mu_);
  if (!down_) return;
  down_ = false;
  if (told_) logging::Logger().Infof("GRPC: central API available again; {} call(s) failed meanwhile", failedCalls_);
  failedCalls_ = 0;
}

}  // namespace qf::gateway::external::grpc
