#pragma once
// Process duties and readings shared by the load generators.
#include <cstdint>
#include <string>

namespace qf::bench::loadgen {

// CLOCK_MONOTONIC in nanoseconds: comparable between processes on one host.
std::int64_t MonoNs();

struct Memory {
  long rssKiB = -1, hwmKiB = -1;
};

// VmRSS and VmHWM of a process from /proc/PID/status; -1 when unreadable.
Memory ReadMemory(int pid);

// Soft RLIMIT_NOFILE up to the hard limit: tens of thousands of sockets.
void RaiseFileLimit();

// "12.3 us".
std::string Micros(std::uint64_t ns);

}  // namespace qf::bench::loadgen
