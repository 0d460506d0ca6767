#pragma once
// Command lines of the load generators: single-dash options in the
// "-name value" or "-name=value" form ("--name" too); boolean options stand
// alone or take "=true"/"=false".
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "lib/util/errors/error.hpp"

namespace qf::bench::loadgen {

// Takes an option's value; `name` is the option without its dash, for the
// error text.
using Setter = std::function<Error(const std::string& name, const std::string& value)>;

struct FlagTable {
  std::map<std::string, Setter, std::less<>> valued;
  std::map<std::string, bool*, std::less<>> flags;
};

// Walks argv through the table. "-h" and "-help" come back as an error
// holding `usage`; an unknown option's error ends with it.
Error ParseFlags(int argc, char** argv, const FlagTable& table, const std::string& usage);

// "10s", "250ms", "2m", "1h", "500us"; a bare number is seconds.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s);

// Setters for the common kinds: integers with a lower bound, durations that
// are not negative, and plain text.
Setter IntFlag(int& out, int min);
Setter Int64Flag(std::int64_t& out, std::int64_t min);
Setter DurationFlag(std::chrono::nanoseconds& out);
Setter TextFlag(std::string& out);
// "LO-HI" with 1 <= LO <= HI <= 65535.
Setter PortRangeFlag(int& low, int& high);

}  // namespace qf::bench::loadgen
