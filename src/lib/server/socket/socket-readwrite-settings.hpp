#pragma once
// WebSocket read and write settings: what the connection loops read.
#include <chrono>
#include <cstdint>

#include "lib/configuration/fields.hpp"
#include "lib/server/readwrite-settings.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

// The base level's read and write settings, then the ping, compression and
// queue settings. The web server hands one copy to all its connections.
struct ReadWriteHandlers {
  server::ReadWriteHandlers Base;
  std::chrono::nanoseconds PongTimeout{0};
  std::chrono::nanoseconds PingTimeout{0};
  std::chrono::nanoseconds PingPeriod{0};
  bool EnableCompression = false;
  // Above 0: the bytes a session may hold for its peer (the messages being
  // written and those queued) before it is closed as a slow consumer, and
  // writers no longer wait for the write side (Session::Offer). 0: every
  // writer waits until its bytes are taken.
  std::int64_t MaxQueuedBytes = 0;

  // The base part's defaults, then the ping settings'. After it, PingPeriod
  // is always positive, so a ping ticker can be built from it. Never fails.
  Error Validate();
};

inline constexpr std::chrono::nanoseconds kDefaultPongTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kDefaultPingTimeout = std::chrono::seconds(10);

// The ping period that goes with a (positive) ping time-out: nine tenths of
// it, truncated, computed without overflow; never below 1 ns.
std::chrono::nanoseconds PingPeriodFor(std::chrono::nanoseconds pingTimeout);

// Field table for the configuration loader: the base read/write settings as
// an embedded level, then the ping and compression settings.
const qf::configuration::Table& ConfigFields(std::type_identity<ReadWriteHandlers>);

}  // namespace qf::server::socket
