/*
 * Runs the socket settings through Validate and compares every field with an expected record. A
 * test row describes its input and expected result as flat Fields; Make spreads the input over the
 * nested ServerHandlers, Validate changes that in place, and Read gathers it back into Fields for
 * the comparison. With and DefaultsWith keep rows short by stating only what differs from zero or
 * from the defaults.
 */
#include "lib/server/socket/socket-settings.hpp"

#include <chrono>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace qf::server::socket {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Every setting of the socket level, for building and reading records.
struct Fields {
  // Zero stands for "not set" throughout, so a default-constructed record is the input that asks
  // for every default.
  std::int64_t Concurrency = 0;
  nanoseconds KeepAlive{0};
  nanoseconds HandshakeTimeout{0};
  std::string Name;
  std::int64_t MaxMessageSize = 0;
  std::int64_t ReadBufferSize = 0;
  std::int64_t WriteBufferSize = 0;
  nanoseconds ReadTimeout{0};
  nanoseconds WriteTimeout{0};
  nanoseconds PongTimeout{0};
  nanoseconds PingTimeout{0};
  nanoseconds PingPeriod{0};
  bool EnableCompression = false;
  // Compares all members, so a setting that Validate touches by accident fails the row too.
  bool operator==(const Fields&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Fields. Durations print as nanosecond counts.
void PrintTo(const Fields& f, std::ostream* os) {
  *os << "{Concurrency " << f.Concurrency << ", KeepAlive " << f.KeepAlive.count() << ", HandshakeTimeout "
      << f.HandshakeTimeout.count() << ", Name \"" << f.Name << "\", MaxMessageSize " << f.MaxMessageSize
      << ", ReadBufferSize " << f.ReadBufferSize << ", WriteBufferSize " << f.WriteBufferSize << ", ReadTimeout "
      << f.ReadTimeout.count() << ", WriteTimeout " << f.WriteTimeout.count() << ", PongTimeout "
      << f.PongTimeout.count() << ", PingTimeout " << f.PingTimeout.count() << ", PingPeriod "
      << f.PingPeriod.count() << ", EnableCompression " << f.EnableCompression << "}";
}

// A setting added to Fields must be copied here and in Read, or its rows would not test it.
ServerHandlers Make(const Fields& f) {
  ServerHandlers h;
  h.Server.Connection.Concurrency = f.Concurrency;
  h.Server.Connection.KeepAlive = f.KeepAlive;
  h.Server.Connection.HandshakeTimeout = f.HandshakeTimeout;
  h.Server.Name = f.Name;
  h.ReadWrite.Base.MaxMessageSize = f.MaxMessageSize;
  h.ReadWrite.Base.ReadBufferSize = f.ReadBufferSize;
  h.ReadWrite.Base.WriteBufferSize = f.WriteBufferSize;
  h.ReadWrite.Base.ReadTimeout = f.ReadTimeout;
  h.ReadWrite.Base.WriteTimeout = f.WriteTimeout;
  h.ReadWrite.PongTimeout = f.PongTimeout;
  h.ReadWrite.PingTimeout = f.PingTimeout;
  h.ReadWrite.PingPeriod = f.PingPeriod;
  h.ReadWrite.EnableCompression = f.EnableCompression;
  return h;
}

// Reads the settings the way their users do: the web server reads the
// server part, the connection loops the read/write part.
Fields Read(const ServerHandlers& h) {
  // The qualifier is needed: inside this namespace the plain name means the socket-level record,
  // which contains this one.
  const server::ServerHandlers& s = h.Server;
  const ReadWriteHandlers& rw = h.ReadWrite;
  // Positional, so the order must match the declaration in Fields. Neighbours often share a type,
  // and a swap of two would still compile.
  return Fields{s.Connection.Concurrency, s.Connection.KeepAlive, s.Connection.HandshakeTimeout, s.Name,
                rw.Base.MaxMessageSize,   rw.Base.ReadBufferSize, rw.Base.WriteBufferSize,       rw.Base.ReadTimeout,
                rw.Base.WriteTimeout,     rw.PongTimeout,         rw.PingTimeout,                rw.PingPeriod,
                rw.EnableCompression};
}

// Fields not named here stay zero, which is also their expected value after Validate: a KeepAlive
// of -1 ns comes back as 0.
Fields Defaults() {
  Fields d;
  d.Concurrency = 262144;
  d.Name = "Server";
  d.MaxMessageSize = 4096;
  d.PongTimeout = seconds(60);
  d.PingTimeout = seconds(10);
  // Nine tenths of the 10 s ping time-out.
  d.PingPeriod = seconds(9);
  return d;
}

template <class F>
Fields With(F change) {
  Fields f;
  change(f);
  return f;
}
template <class F>
Fields DefaultsWith(F change) {
  Fields f = Defaults();
  change(f);
  return f;
}

TEST(ServerHandlersTest, ValidateFillsDefaults) {
  const Fields allSet = With([](Fields& f) {
    f.Concurrency = 10;
    f.KeepAlive = seconds(30);
    f.HandshakeTimeout = seconds(3);
    f.Name = "gw";
    // Needs more than 32 bits, so narrowing on the way would show; the shift itself must be done
    // in 64 bits.
    f.MaxMessageSize = std::int64_t{1} << 40;
    f.ReadBufferSize = 1024;
    f.WriteBufferSize = 2048;
    f.ReadTimeout = seconds(5);
    f.WriteTimeout = seconds(6);
    f.PongTimeout = seconds(7);
    f.PingTimeout = seconds(2);
    f.PingPeriod = seconds(30);  // kept even though longer than the ping time-out
    f.EnableCompression = true;
  });
  struct Row {
    const char* name;
    Fields in;
    Fields want;
  };
  const Row rows[] = {
      {"all zero", Fields{}, Defaults()},
      {"ping period from a 20 s ping time-out, not from the pong time-out",
       With([](Fields& f) {
         f.PingTimeout = seconds(20);
         f.PongTimeout = seconds(5);
       }),
       DefaultsWith([](Fields& f) {
         f.PingTimeout = seconds(20);
         // Nine tenths of this would be 4.5 s, so the expected 18 s can only come from the ping
         // time-out.
         f.PongTimeout = seconds(5);
         f.PingPeriod = seconds(18);
       })},
      {"7 ns ping time-out truncates to 6 ns", With([](Fields& f) { f.PingTimeout = nanoseconds(7); }),
       DefaultsWith([](Fields& f) {
         f.PingTimeout = nanoseconds(7);
         // 7 * 9 / 10 is 6.3, cut to 6.
         f.PingPeriod = nanoseconds(6);
       })},
      {"negative values are missing ones",
       With([](Fields& f) {
         f.Concurrency = -5;
         f.KeepAlive = nanoseconds(-1);
         f.HandshakeTimeout = nanoseconds(-3);
         f.MaxMessageSize = -1;
         f.ReadBufferSize = -1;
         f.WriteBufferSize = -1;
         f.ReadTimeout = nanoseconds(-1);
         f.WriteTimeout = nanoseconds(-1);
         f.PongTimeout = nanoseconds(-1);
         f.PingTimeout = nanoseconds(-1);
         f.PingPeriod = nanoseconds(-1);
       }),
       Defaults()},
      {"a blank name is kept", With([](Fields& f) { f.Name = " "; }), DefaultsWith([](Fields& f) { f.Name = " "; })},
      {"set values are kept", allSet, allSet},
      {"largest ping time-out does not overflow", With([](Fields& f) { f.PingTimeout = nanoseconds(kMax); }),
       DefaultsWith([](Fields& f) {
         f.PingTimeout = nanoseconds(kMax);
         // kMax * 9 / 10 rounded down. Multiplying by 9 first in 64 bits would overflow, so the
         // period must be worked out another way.
         f.PingPeriod = nanoseconds(8301034833169298226);
       })},
      {"1 ns ping time-out still gives a positive period",
       With([](Fields& f) { f.PingTimeout = nanoseconds(1); }), DefaultsWith([](Fields& f) {
         f.PingTimeout = nanoseconds(1);
         // Nine tenths of 1 ns truncates to 0, which would read as not set; the period is held at
         // 1 instead.
         f.PingPeriod = nanoseconds(1);
       })},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ServerHandlers h = Make(r.in);
    EXPECT_FALSE(h.Validate());
    EXPECT_EQ(Read(h), r.want);
    // Now the defaults and the derived period arrive as set values and must be kept, so validating
    // twice is harmless.
    EXPECT_FALSE(h.Validate());
    EXPECT_EQ(Read(h), r.want) << "second Validate changed something";
  }
}

}  // namespace
}  // namespace qf::server::socket
