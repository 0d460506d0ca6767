#pragma once
// Which waiting call gets the next free slot to the central API: round
// robin by caller (a member, whatever number of sessions it holds), so that
// a member with many calls waiting never keeps another member's one call
// behind all of them. Not thread-safe: its owner locks.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qf::gateway::external::grpc {

template <class Call>
class CallSlots {
 public:
  explicit CallSlots(std::size_t slots) : free_(slots) {}

  // A call of `caller`: given back to be started now when a slot is free,
  // else kept until a slot is.
  std::optional<Call> Submit(const std::string& caller, Call call) {
    auto [it, fresh] = callers_.try_emplace(caller);
    const std::uint64_t round = fresh ? round_ : std::max(round_, it->second.lastRound + 1);
    it->second.lastRound = round;
    ++it->second.calls;
    if (free_ > 0) {
      --free_;
      round_ = std::max(round_, round);
      return call;
    }
    waiting_.push_back({round, seq_++, std::move(call)});
    std::push_heap(waiting_.begin(), waiting_.end(), std::greater<>());
    return std::nullopt;
  }

  // A call of `caller` has ended: its slot goes to the next waiting call,
  // given back to be started now, or becomes free.
  std::optional<Call> Finished(const std::string& caller) {
    if (auto it = callers_.find(caller); it != callers_.end() && --it->second.calls == 0) callers_.erase(it);
    if (waiting_.empty()) {
      ++free_;
      return std::nullopt;
    }
    std::pop_heap(waiting_.begin(), waiting_.end(), std::greater<>());
    waiting next = std::move(waiting_.back());
    waiting_.pop_back();
    round_ = std::max(round_, next.round);
    return std::move(next.call);
  }

  std::size_t Waiting() const { return waiting_.size(); }

 private:
  // A caller's calls are served one a round: its next call waits for the
  // round after its last one, or for the current round when it has none
  // left (a caller that comes back is not owed the rounds it sat out).
  // Within a round, calls go in the order they came.
  struct waiting {
    std::uint64_t round, seq;
    Call call;
    bool operator>(const waiting& o) const { return std::tie(round, seq) > std::tie(o.round, o.seq); }
  };
  // Known while it has calls running or waiting.
  struct callerState {
    std::uint64_t lastRound = 0;
    std::size_t calls = 0;
  };

  std::size_t free_;
  std::uint64_t round_ = 0;  // the round of the latest call that took a slot
  std::uint64_t seq_ = 0;
  std::vector<waiting> waiting_;  // a heap: the earliest round, then the earliest call, on top
  std::unordered_map<std::string, callerState> callers_;
};

}  // namespace qf::gateway::external::grpc
