#include "gateway/rpc/servlet/call-budget.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qf::gateway::rpc::servlet {
namespace {

using namespace std::chrono_literals;
using Verdict = CallBudget::Verdict;

// The verdicts of calls at the given times (ms after the start), as letters:
// P pass, R refuse, C close.
std::string verdicts(const CallRate& rate, const std::vector<int>& at) {
  CallBudget budget(rate);
  const auto start = CallBudget::Clock::now();
  std::string out;
  for (const int ms : at) {
    switch (budget.Take(rate, start + std::chrono::milliseconds(ms))) {
      case Verdict::Pass: out += 'P'; break;
      case Verdict::Refuse: out += 'R'; break;
      case Verdict::Close: out += 'C'; break;
    }
  }
  return out;
}

std::vector<int> every(int n, int stepMs, int fromMs = 0) {
  std::vector<int> at;
  for (int i = 0; i < n; ++i) at.push_back(fromMs + i * stepMs);
  return at;
}

TEST(CallBudget, BurstThenRateThenClosedFarOverIt) {
  struct Case {
    const char* what;
    CallRate rate;
    std::vector<int> at;
    std::string want;
  } cases[] = {
      {"off", {0, 0}, every(50, 0), std::string(50, 'P')},
      {"a burst of 3 at once, the rest refused", {1, 3}, every(6, 0), "PPPRRR"},
      {"no burst given: the rate", {2, 0}, every(4, 0), "PPRR"},
      {"at the rate for ever", {10, 1}, every(200, 100), std::string(200, 'P')},
      {"refilled after a pause", {10, 2}, {0, 0, 0, 1000, 1000, 1000}, "PPRPPR"},
      // 100 a second against 10: about 90 refused a second, 10 drained;
      // closed once the overdraft passes 10 s of the rate (100 calls).
      {"far over it, closed", {10, 1}, every(200, 10), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string got = verdicts(c.rate, c.at);
    if (!c.want.empty()) {
      EXPECT_EQ(got, c.want);
      continue;
    }
    const auto close = got.find('C');
    ASSERT_NE(close, std::string::npos) << got;
    EXPECT_GT(close, 100u);  // not before the overdraft has passed 100
    EXPECT_EQ(got.substr(0, 1), "P");
  }
}

// Twice the rate is refused half the time and never closed: the overdraft
// drains as fast as it grows.
TEST(CallBudget, TwiceTheRateIsRefusedButNotClosed) {
  const std::string got = verdicts({10, 1}, every(2000, 50));
  EXPECT_EQ(got.find('C'), std::string::npos);
  const auto passed = std::count(got.begin(), got.end(), 'P');
  EXPECT_GE(passed, 990);
  EXPECT_LE(passed, 1010);
}

}  // namespace
}  // namespace qf::gateway::rpc::servlet
