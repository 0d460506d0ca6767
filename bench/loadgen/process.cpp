/*
 * Reads the monotonic clock and a process's memory figures, raises the limit on open files and
 * formats nanoseconds for the load generators' reports; the functions keep no state between calls.
 */
#include "bench/loadgen/process.hpp"

#include <fmt/format.h>
#include <sys/resource.h>
#include <time.h>

#include <fstream>

namespace qf::bench::loadgen {

std::int64_t MonoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Memory ReadMemory(int pid) {
  Memory m;
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    // stol skips the padding before the number and stops at the unit after it.
    if (line.rfind("VmRSS:", 0) == 0) m.rssKiB = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) m.hwmKiB = std::stol(line.substr(6));
  }
  return m;
}

void RaiseFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

std::string Micros(std::uint64_t ns) { return fmt::format("{:.1f} us", static_cast<double>(ns) / 1e3); }

}  // namespace qf::bench::loadgen
