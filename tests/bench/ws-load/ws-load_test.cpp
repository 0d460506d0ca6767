// The load generator's own logic: the option parser and the latency
// histogram that every reported percentile comes from.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>

#include "bench/ws-load/histogram.hpp"
#include "bench/ws-load/options.hpp"

namespace qf::bench::ws_load {
namespace {

using namespace std::chrono_literals;

TEST(LoadOptions, Durations) {
  const std::vector<std::pair<std::string, std::chrono::nanoseconds>> good = {
      {"10s", 10s},  {"250ms", 250ms}, {"1.5s", 1500ms}, {"2m", 120s},
      {"1h", 3600s}, {"500us", 500us}, {"7", 7s},        {"0", 0s}};
  for (const auto& [text, want] : good) {
    auto d = parseDuration(text);
    ASSERT_TRUE(d) << text;
    EXPECT_EQ(*d, want) << text;
  }
  for (const char* bad : {"", "s", "10x", "-1s", "1.2.3s", "ms10"}) EXPECT_FALSE(parseDuration(bad)) << bad;
}

Result<Options> parse(std::vector<std::string> args) {
  std::vector<char*> argv = {const_cast<char*>("ws-load")};
  for (auto& a : args) argv.push_back(a.data());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(LoadOptions, EveryOptionAndBothForms) {
  auto o = parse({"-url",
                  "ws://10.0.0.1:9/x",
                  "-connections=15000",
                  "-messages",
                  "3",
                  "-size",
                  "0",
                  "-inflight",
                  "8",
                  "-compression",
                  "-binary",
                  "-duration",
                  "5s",
                  "-hold=30s",
                  "-procs",
                  "2",
                  "-threads",
                  "4",
                  "-dial-concurrency",
                  "64",
                  "-timeout",
                  "2s",
                  "--server-pid",
                  "77",
                  "-port-range",
                  "40000-40099"});
  ASSERT_TRUE(o) << o.error().Message();
  EXPECT_EQ(o->url, "ws://10.0.0.1:9/x");
  EXPECT_EQ(o->connections, 15000);
  EXPECT_EQ(o->messages, 3);
  EXPECT_EQ(o->size, 0);
  EXPECT_EQ(o->inflight, 8);
  EXPECT_TRUE(o->compression);
  EXPECT_TRUE(o->binary);
  EXPECT_EQ(o->duration, 5s);
  EXPECT_EQ(o->hold, 30s);
  EXPECT_EQ(o->procs, 2);
  EXPECT_EQ(o->threads, 4);
  EXPECT_EQ(o->dialConcurrency, 64);
  EXPECT_EQ(o->timeout, 2s);
  EXPECT_EQ(o->serverPid, 77);
  EXPECT_EQ(o->portLow, 40000);
  EXPECT_EQ(o->portHigh, 40099);

  auto d = parse({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->connections, 1);
  EXPECT_FALSE(d->compression);
  EXPECT_TRUE(parse({"-compression=false"}));
  EXPECT_FALSE(parse({"-compression=false"})->compression);
}

TEST(LoadOptions, Refusals) {
  const std::vector<std::vector<std::string>> bad = {{"-connections", "0"},
                                                     {"-inflight", "0"},
                                                     {"-size", "-1"},
                                                     {"-messages", "many"},
                                                     {"-connections"},
                                                     {"-nonsense", "1"},
                                                     {"stray"},
                                                     {"-procs", "3", "-connections", "2"},
                                                     {"-duration", "soon"},
                                                     {"-threads", "1.5"},
                                                     {"-connections", "12abc"},
                                                     {"-h"},
                                                     {"-port-range", "40000"},
                                                     {"-port-range", "5-4"},
                                                     {"-port-range", "1-70000"}};
  for (const auto& args : bad) {
    auto o = parse(args);
    EXPECT_FALSE(o) << args[0];
    if (!o) {
      EXPECT_FALSE(o.error().Message().empty());
    }
  }
}

TEST(LatencyHistogram, BucketsBoundTheValueWithinOneSixtyFourth) {
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> values = {
      0, 1, 63, 64, 65, 127, 128, 129, 1'000, 4'095, 4'096, 1'000'000'007, std::uint64_t{1} << 62, ~std::uint64_t{0}};
  for (int i = 0; i < 2000; ++i) values.push_back(rng() >> (rng() % 64));
  int last = -1;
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
  EXPECT_TRUE(near(a.Quantile(0.995), 50'000'000)) << a.Quantile(0.995);
  Histogram d;
  EXPECT_FALSE(d.Decode("12"));
  EXPECT_FALSE(d.Decode("999999:1"));
}

}  // namespace
}  // namespace qf::bench::ws_load
