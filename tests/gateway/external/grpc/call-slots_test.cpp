#include "gateway/external/grpc/call-slots.hpp"

#include <deque>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qf::gateway::external::grpc {
namespace {

// Calls named after their member ("a1" is member a's first), started and
// ended as the call queue does: what Submit and Finished give back starts,
// and calls end in the order they started.
class Calls {
 public:
  explicit Calls(std::size_t slots) : slots_(slots) {}
  void Submit(const std::string& name) {
    if (auto c = slots_.Submit(member(name), name)) start(*c);
  }
  // Ends the call that started first; false when none runs.
  bool EndOne() {
    if (running_.empty()) return false;
    const std::string name = running_.front();
    running_.pop_front();
    if (auto c = slots_.Finished(member(name))) start(*c);
    return true;
  }
  std::size_t Waiting() const { return slots_.Waiting(); }
  std::vector<std::string> started;

 private:
  static std::string member(const std::string& name) { return name.substr(0, 1); }
  void start(const std::string& name) {
    started.push_back(name);
    running_.push_back(name);
  }
  CallSlots<std::string> slots_;
  std::deque<std::string> running_;
};

// Calls submitted all at once, then served to the end.
TEST(CallSlots, WaitingCallsTakeTurnsByMember) {
  struct Case {
    std::size_t slots;
    std::vector<std::string> submitted, started;
  };
  const Case cases[] = {
      // b's one call comes right after a's current one, not after all of a's.
      {1, {"a1", "a2", "a3", "a4", "a5", "b1"}, {"a1", "b1", "a2", "a3", "a4", "a5"}},
      {1, {"a1", "a2", "a3", "a4", "b1", "b2", "c1"}, {"a1", "b1", "c1", "a2", "b2", "a3", "a4"}},
      // One call a member: the order they came in.
      {1, {"c1", "a1", "d1", "b1"}, {"c1", "a1", "d1", "b1"}},
      {2, {"a1", "a2", "a3", "a4", "b1"}, {"a1", "a2", "b1", "a3", "a4"}},
      {3, {"a1", "b1", "c1"}, {"a1", "b1", "c1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.submitted.size());
    Calls calls(c.slots);
    for (const auto& name : c.submitted) calls.Submit(name);
    EXPECT_EQ(calls.Waiting(), c.submitted.size() - std::min(c.slots, c.submitted.size()));
    while (calls.EndOne()) {
    }
    EXPECT_EQ(calls.started, c.started);
    EXPECT_EQ(calls.Waiting(), 0u);
  }
}

// A member that asks again as soon as its call ends, as the relay does,
// takes its turn after the others that wait, not before them; members
// that keep asking share the slot evenly.
TEST(CallSlots, AMemberThatComesBackWaitsBehindTheOthers) {
  Calls calls(1);
  for (const char* name : {"a1", "b1", "c1"}) calls.Submit(name);
  for (int round = 2; round <= 3; ++round) {
    for (const char s : {'a', 'b', 'c'}) {
      ASSERT_TRUE(calls.EndOne());
      calls.Submit(std::string(1, s) + std::to_string(round));
    }
  }
  while (calls.EndOne()) {
  }
  EXPECT_EQ(calls.started, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "b3", "c3"}));
}

}  // namespace
}  // namespace qf::gateway::external::grpc
