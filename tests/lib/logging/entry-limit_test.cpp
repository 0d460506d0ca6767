#include "lib/logging/entry-limit.hpp"

#include <gtest/gtest.h>

namespace qf::logging {
namespace {

using namespace std::chrono_literals;

// A burst past the limit is held back; the first entry of a later second
// passes and says how many were, and what is left is taken at the end.
TEST(EntryLimit, AFewASecondThenTheCountOfThoseHeldBack) {
  EntryLimit limit;
  const auto t0 = EntryLimit::Clock::time_point(1000s);
  std::uint32_t heldBack = 99;
  for (int i = 0; i < EntryLimit::kPerSecond; ++i) {
    ASSERT_TRUE(limit.Pass(t0 + 900ms, heldBack)) << i;
    EXPECT_EQ(heldBack, 0u);
  }
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(limit.Pass(t0 + 999ms, heldBack));

  ASSERT_TRUE(limit.Pass(t0 + 1s, heldBack));
  EXPECT_EQ(heldBack, 1000u);
  for (int i = 1; i < EntryLimit::kPerSecond; ++i) ASSERT_TRUE(limit.Pass(t0 + 1s, heldBack));
  EXPECT_EQ(heldBack, 0u);
  EXPECT_FALSE(limit.Pass(t0 + 1500ms, heldBack));
  EXPECT_FALSE(limit.Pass(t0 + 1500ms, heldBack));
  EXPECT_EQ(limit.TakeHeldBack(), 2u);
  EXPECT_EQ(limit.TakeHeldBack(), 0u);

  // A quiet source is never held back.
  for (int s = 2; s < 10; ++s) {
    EXPECT_TRUE(limit.Pass(t0 + std::chrono::seconds(s), heldBack));
    EXPECT_EQ(heldBack, 0u);
  }
}

// Each key has the limit to itself within a second; a new second starts
// every key afresh. An entry held back by another bound counts with the
// source's own.
TEST(KeyedEntryLimit, EachKeyAFewASecond) {
  KeyedEntryLimit limit;
  const auto t0 = EntryLimit::Clock::time_point(1000s);
  for (int i = 0; i < EntryLimit::kPerSecond; ++i) {
    EXPECT_TRUE(limit.Pass("ann", t0)) << i;
    EXPECT_TRUE(limit.Pass("bob", t0 + 500ms)) << i;
  }
  EXPECT_FALSE(limit.Pass("ann", t0 + 999ms));
  EXPECT_FALSE(limit.Pass("bob", t0 + 999ms));
  EXPECT_TRUE(limit.Pass("cat", t0 + 999ms));
  EXPECT_TRUE(limit.Pass("ann", t0 + 1s));

  EntryLimit own;
  std::uint32_t heldBack = 0;
  ASSERT_TRUE(own.Pass(t0, heldBack));
  own.HoldBack();
  own.HoldBack(3);
  EXPECT_EQ(own.TakeHeldBack(), 4u);
}

// It lives in every member connection's frame.
static_assert(sizeof(EntryLimit) <= 12);

}  // namespace
}  // namespace qf::logging
