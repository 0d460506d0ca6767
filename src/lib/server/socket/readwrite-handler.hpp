#pragma once
// WebSocket read and write settings, and the interface through which the
// connection loops read them.
#include <chrono>
#include <cstdint>

#include "lib/configuration/fields.hpp"
#include "lib/server/readwrite-handler.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

// What the connection loops read. Every level from the socket level up
// satisfies it.
class ReadWriteHandler {
 public:
  ReadWriteHandler() = default;
  ReadWriteHandler(const ReadWriteHandler&) = default;
  ReadWriteHandler& operator=(const ReadWriteHandler&) = default;
  virtual ~ReadWriteHandler() = default;

  virtual std::int64_t GetMaxMessageSize() const = 0;
  virtual std::chrono::nanoseconds GetPingPeriod() const = 0;
  virtual std::chrono::nanoseconds GetPingTimeout() const = 0;
  virtual std::chrono::nanoseconds GetPongTimeout() const = 0;
  virtual std::int64_t GetReadBufferSize() const = 0;
  virtual std::chrono::nanoseconds GetReadTimeout() const = 0;
  virtual std::int64_t GetWriteBufferSize() const = 0;
  virtual std::chrono::nanoseconds GetWriteTimeout() const = 0;
  virtual bool IsEnableCompression() const = 0;
  // Above 0: the bytes a session may hold queued for its peer before it is
  // closed as a slow consumer, and writers no longer wait for the write
  // side (Session::Offer). 0: every writer waits until its bytes are taken.
  virtual std::int64_t GetMaxQueuedBytes() const = 0;
};

class ReadWriteHandlers : public server::ReadWriteHandlers, public ReadWriteHandler {
 public:
  std::chrono::nanoseconds PongTimeout{0};
  std::chrono::nanoseconds PingTimeout{0};
  std::chrono::nanoseconds PingPeriod{0};
  bool EnableCompression = false;
  std::int64_t MaxQueuedBytes = 0;

  std::int64_t GetMaxMessageSize() const override { return server::ReadWriteHandlers::GetMaxMessageSize(); }
  std::chrono::nanoseconds GetPingPeriod() const override { return PingPeriod; }
  std::chrono::nanoseconds GetPingTimeout() const override { return PingTimeout; }
  std::chrono::nanoseconds GetPongTimeout() const override { return PongTimeout; }
  std::int64_t GetReadBufferSize() const override { return server::ReadWriteHandlers::GetReadBufferSize(); }
  std::chrono::nanoseconds GetReadTimeout() const override { return server::ReadWriteHandlers::GetReadTimeout(); }
  std::int64_t GetWriteBufferSize() const override { return server::ReadWriteHandlers::GetWriteBufferSize(); }
  std::chrono::nanoseconds GetWriteTimeout() const override { return server::ReadWriteHandlers::GetWriteTimeout(); }
  bool IsEnableCompression() const override { return EnableCompression; }
  std::int64_t GetMaxQueuedBytes() const override { return MaxQueuedBytes; }

  // After it, PingPeriod is always positive, so a ping ticker can be built
  // from it.
  Error Validate() override;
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
