#pragma once
// Duration texts, the form configuration values, environment variables and
// command-line options give a span of time in.
#include <cstdint>
#include <string_view>

#include "lib/util/errors/error.hpp"

namespace qf::util::encoding {

// Parses a duration text such as "1m30s", "250ms", "-1.5h" or "0" into
// nanoseconds (units ns, us, µs, ms, s, m, h).
Result<std::int64_t> ParseDuration(std::string_view text);

}  // namespace qf::util::encoding
