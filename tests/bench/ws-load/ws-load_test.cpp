// ws-load's option table: every option in both forms, and the refusals.
#include <gtest/gtest.h>

#include "bench/ws-load/options.hpp"

namespace qf::bench::ws_load {
namespace {

using namespace std::chrono_literals;

// Builds the argv that main would get, with the program name first. args is taken by value because
// argv needs writable character pointers, and its strings end with this call, so the url that the
// tests read later must not be a view into them. argv has no closing null pointer; the count alone
// marks its end.
Result<Options> parse(std::vector<std::string> args) {
  std::vector<char*> argv = {const_cast<char*>("ws-load")};
  for (auto& a : args) argv.push_back(a.data());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(LoadOptions, EveryOptionAndBothForms) {
  // Values come as the next argument or after an equals sign, behind one dash or two
  // (--server-pid). A switch such as -compression must not swallow what follows, or -binary would
  // be lost. Zero is a valid size.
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

  // No arguments at all must parse, so no option is mandatory.
  auto d = parse({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->connections, 1);
  EXPECT_FALSE(d->compression);
  EXPECT_TRUE(parse({"-compression=false"}));
  EXPECT_FALSE(parse({"-compression=false"})->compression);
}

TEST(LoadOptions, Refusals) {
  // Beyond malformed numbers, these cover a missing value, an unknown option, a word that is no
  // option, and limits: 3 processes cannot share 2 connections, a port range must not run
  // backwards, and 70000 exceeds the highest port, 65535. Asking for help with -h also comes back
  // as an error, so the caller gets no Options.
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
                                                     {"-port-range", "1-70000"},
                                                     {"-compression=maybe"}};
  for (const auto& args : bad) {
    auto o = parse(args);
    EXPECT_FALSE(o) << args[0];
    if (!o) {
      EXPECT_FALSE(o.error().Message().empty());
    }
  }
}

}  // namespace
}  // namespace qf::bench::ws_load
