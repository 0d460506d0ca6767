#pragma once
// A session's calls against its rate: a token bucket that holds `burst`
// calls and fills at `rate` a second. What goes over it is refused and owed
// as overdraft, which drains at the same rate; a session whose overdraft
// passes kOverdraftSeconds of its rate (one that keeps sending at more than
// twice its rate, or far more for a shorter while) is to be closed.
#include <algorithm>
#include <chrono>

namespace qf::gateway::rpc::servlet {

struct CallRate {
  double rate = 0;   // calls a second; <= 0: no limit
  double burst = 0;  // <= 0: the rate (at least one call)
  bool On() const { return rate > 0; }
};

class CallBudget {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr double kOverdraftSeconds = 10;

  enum class Verdict { Pass, Refuse, Close };

  explicit CallBudget(const CallRate& r) : tokens_(static_cast<float>(capacity(r))) {}

  Verdict Take(const CallRate& r, Clock::time_point now) {
    if (!r.On()) return Verdict::Pass;
    const double filled = std::chrono::duration<double>(now - last_).count() * r.rate;
    last_ = now;
    tokens_ = static_cast<float>(std::min(capacity(r), tokens_ + filled));
    overdraft_ = static_cast<float>(std::max(0.0, overdraft_ - filled));
    if (tokens_ >= 1) {
      tokens_ -= 1;
      return Verdict::Pass;
    }
    overdraft_ += 1;
    return overdraft_ > kOverdraftSeconds * r.rate ? Verdict::Close : Verdict::Refuse;
  }

 private:
  static double capacity(const CallRate& r) { return r.burst > 0 ? r.burst : std::max(1.0, r.rate); }

  // Small: every idle session holds one.
  float tokens_;
  float overdraft_ = 0;
  Clock::time_point last_ = Clock::now();
};

}  // namespace qf::gateway::rpc::servlet
