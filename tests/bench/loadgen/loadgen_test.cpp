// What the load generators share: durations, the flag walk, and the
// latency histogram that every reported percentile comes from.
#include "bench/loadgen/flags.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "bench/loadgen/histogram.hpp"

namespace qf::bench::loadgen {
namespace {

using namespace std::chrono_literals;

TEST(LoadFlags, Durations) {
  // A bare number counts as seconds, so "7" is 7s, and a fraction must come out exact: "1.5s" is
  // 1500ms.
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> good = {
      {"10s", 10s},  {"250ms", 250ms}, {"1.5s", 1500ms}, {"2m", 120s},
      {"1h", 3600s}, {"500us", 500us}, {"7", 7s},        {"0", 0s}};
  for (const auto& [text, want] : good) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, want) << text;
  }
  // Refused in turn: no text, a unit without a number, an unknown unit, a sign, a second point,
  // and the unit ahead of the number.
  for (const char* bad : {"", "s", "10x", "-1s", "1.2.3s", "ms10"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
}

TEST(LatencyHistogram, BucketsBoundTheValueWithinOneSixtyFourth) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values = {
      0, 1, 63, 64, 65, 127, 128, 129, 1'000, 4'095, 4'096, 1'000'000'007, std::uint64_t{1} << 62, ~std::uint64_t{0}};
  // Shifting by 0 to 63 bits spreads the samples over all magnitudes; unshifted 64-bit numbers
  // would nearly all be huge. The fixed seed gives the same values in each run.
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  int last = -1;
  // The monotonic check compares each bucket with the one before, so the values must rise.
  std::sort(values.begin(), values.end());
  for (auto v : values) {
    const int i = Histogram::index(v);
    ASSERT_GE(i, 0);
    ASSERT_LT(i, Histogram::kBuckets);
    EXPECT_GE(i, last) << v;  // monotonic
    last = i;
    const std::uint64_t up = Histogram::upper(i);
    EXPECT_GE(up, v);
    if (v < 64) {
      EXPECT_EQ(up, v);
    } else {
      EXPECT_LE(static_cast<double>(up - v), static_cast<double>(v) / 64.0) << v;
    }
  }
}

TEST(LatencyHistogram, QuantilesMergeAndTravelAsText) {
  Histogram a, b;
  EXPECT_EQ(a.Quantile(0.99), 0u);
  for (std::uint64_t v = 1; v <= 1000; ++v) a.Record(v * 1000);  // 1 us .. 1 ms
  for (int i = 0; i < 10; ++i) b.Record(50'000'000);             // ten at 50 ms
  // Quantiles come from buckets, so a result may be off by a sixty-fourth: 500'000 allows 7'812.5
  // either way.
  auto near = [](std::uint64_t got, double want) { return std::abs(static_cast<double>(got) - want) <= want / 64; };
  EXPECT_TRUE(near(a.Quantile(0.5), 500'000)) << a.Quantile(0.5);
  EXPECT_TRUE(near(a.Quantile(0.99), 990'000)) << a.Quantile(0.99);
  EXPECT_TRUE(near(a.Quantile(1.0), 1'000'000)) << a.Quantile(1.0);

  Histogram c;
  ASSERT_TRUE(c.Decode(a.Encode()));
  ASSERT_TRUE(c.Decode(b.Encode()));  // decoding adds, as merging does
  a.Merge(b);
  EXPECT_EQ(c.Total(), 1010u);
  EXPECT_EQ(a.Total(), 1010u);
  for (double q : {0.1, 0.5, 0.99, 0.995, 1.0}) EXPECT_EQ(c.Quantile(q), a.Quantile(q)) << q;
  // Of the 1010 merged samples, 0.995 falls at rank 1004.95, past the 1000 fast ones and so among
  // the ten at 50 ms.
  EXPECT_TRUE(near(a.Quantile(0.995), 50'000'000)) << a.Quantile(0.995);
  Histogram d;
  EXPECT_FALSE(d.Decode("12"));
  EXPECT_FALSE(d.Decode("999999:1"));
}

}  // namespace
}  // namespace qf::bench::loadgen
