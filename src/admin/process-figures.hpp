#pragma once
// What the kernel says about this process, read from /proc when scraped:
// the figures Prometheus clients export under the process_ names.
#include <optional>
#include <string_view>

namespace qf::app::admin {

// Each figure is empty when its source could not be read or understood.
struct ProcessFigures {
  std::optional<double> residentMemoryBytes;
  std::optional<double> virtualMemoryBytes;
  std::optional<double> cpuSeconds;        // user and system time
  std::optional<double> startTimeSeconds;  // since the Unix epoch
  std::optional<double> openFds;
  std::optional<double> maxFds;  // the soft limit
};

// The figures in the texts of /proc/self/stat, /proc/stat and
// /proc/self/limits; the open descriptors are not among them.
ProcessFigures ParseProcessFigures(std::string_view selfStat, std::string_view stat, std::string_view limits,
                                   long ticksPerSecond, long pageSize);

// Every figure, read now.
ProcessFigures ReadProcessFigures();

}  // namespace qf::app::admin
