#pragma once
// Read and write settings shared by every server level.
#include <chrono>
#include <cstdint>

#include "lib/configuration/fields.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server {

struct ReadWriteHandlers {
  std::int64_t MaxMessageSize = 0;
  std::int64_t ReadBufferSize = 0;
  std::int64_t WriteBufferSize = 0;
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};

  // Fills in defaults for missing (zero or negative) values; never fails.
  Error Validate();
};

inline constexpr std::int64_t kDefaultMaxMessageSize = 4096;

// Field table for the configuration loader.
const qf::configuration::Table& ConfigFields(std::type_identity<ReadWriteHandlers>);

}  // namespace qf::server
