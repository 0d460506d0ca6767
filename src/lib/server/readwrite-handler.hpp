/*
 * Holds the read and write limits as public fields with virtual getters over them, so a derived
 * level can answer with other values without touching the fields.
 */
#pragma once
// Read and write settings shared by every server level.
#include <chrono>
#include <cstdint>

#include "lib/configuration/fields.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server {

class ReadWriteHandlers {
 public:
  // Declaring the virtual destructor would suppress the implicit moves, and declaring the copies
  // and moves removes the implicit default constructor, so all are spelled out.
  ReadWriteHandlers() = default;
  ReadWriteHandlers(const ReadWriteHandlers&) = default;
  ReadWriteHandlers(ReadWriteHandlers&&) = default;
  ReadWriteHandlers& operator=(const ReadWriteHandlers&) = default;
  ReadWriteHandlers& operator=(ReadWriteHandlers&&) = default;
  virtual ~ReadWriteHandlers() = default;

  std::int64_t MaxMessageSize = 0;
  std::int64_t ReadBufferSize = 0;
  std::int64_t WriteBufferSize = 0;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};

  virtual std::int64_t GetMaxMessageSize() const { return MaxMessageSize; }
  virtual std::int64_t GetReadBufferSize() const { return ReadBufferSize; }
  virtual std::int64_t GetWriteBufferSize() const { return WriteBufferSize; }
  virtual std::chrono::nanoseconds GetReadTimeout() const { return ReadTimeout; }
  virtual std::chrono::nanoseconds GetWriteTimeout() const { return WriteTimeout; }

  // Changes the fields themselves; an override that still wants these corrections must call this
  // one.
  virtual Error Validate();
};

// Takes the place of a MaxMessageSize that is zero or negative.
inline constexpr std::int64_t kDefaultMaxMessageSize = 4096;

// Field table for the configuration loader.
const qf::configuration::Table& ConfigFields(std::type_identity<ReadWriteHandlers>);

}  // namespace qf::server
