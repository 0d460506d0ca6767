/*
 * Checks the parser on fixed texts in the form of /proc files, then the reader on the running
 * process. The parser is handed the tick rate and the page size, so its results can be worked out
 * by hand and compared exactly. A figure it cannot work out stays unset instead of becoming 0,
 * which would look like a measurement.
 */
#include "admin/process-figures.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

#include <gtest/gtest.h>

namespace qf::app::admin {
namespace {

// A command name with blanks and parentheses of its own; the children's
// times (7, 8) must not count.
constexpr const char* kStat =
    "4242 (qf (gw) x) S 1 2 3 0 -1 4194304 10 0 0 0 250 150 7 8 20 0 4 0 12345 1048576000 2560 "
    "18446744073709551615 1 2 3\n";
constexpr const char* kProcStat = "cpu  1 2 3\nintr 5\nbtime 1700000000\nprocesses 9\n";
constexpr const char* kLimits =
    "Limit                     Soft Limit           Hard Limit           Units     \n"
    "Max cpu time              unlimited            unlimited            seconds   \n"
    "Max open files            65536                524288               files     \n";

TEST(ProcessFigures, ParsedFromTheProcTexts) {
  // With 100 ticks a second and pages of 4096 bytes: user 250 and system 150 ticks make 4.0 s,
  // 2560 pages make 10485760 bytes, and a start 12345 ticks after boot adds 123.45 s to the btime.
  const ProcessFigures f = ParseProcessFigures(kStat, kProcStat, kLimits, 100, 4096);
  EXPECT_EQ(f.cpuSeconds, 4.0);
  EXPECT_EQ(f.virtualMemoryBytes, 1048576000.0);
  EXPECT_EQ(f.residentMemoryBytes, 2560.0 * 4096);
  EXPECT_EQ(f.startTimeSeconds, 1700000000 + 123.45);
  // The soft limit, not the hard 524288 beside it.
  EXPECT_EQ(f.maxFds, 65536.0);
  EXPECT_FALSE(f.openFds);  // counted, not parsed
}

TEST(ProcessFigures, WhatCannotBeUnderstoodIsLeftOut) {
  struct Case {
    const char *name, *stat, *procStat, *limits;
  };
  // The cut line ends after the user time, so even the CPU sum lacks its second half. The last row
  // has no parentheses to find the name by, and an "unlimited" file limit has no number to report.
  const Case cases[] = {
      {"nothing read", "", "", ""},
      {"a cut stat line", "4242 (gw) S 1 2 3 0 -1 4194304 10 0 0 0 250", "btime 1\n", "Max open files x\n"},
      {"no name", "4242 gw S 1", "", "Max open files            unlimited            unlimited            files\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessFigures f = ParseProcessFigures(c.stat, c.procStat, c.limits, 100, 4096);
    EXPECT_FALSE(f.cpuSeconds);
    EXPECT_FALSE(f.residentMemoryBytes);
    EXPECT_FALSE(f.virtualMemoryBytes);
    EXPECT_FALSE(f.startTimeSeconds);
    EXPECT_FALSE(f.maxFds);
  }
  // Without the boot time there is no start time; the rest stands.
  const ProcessFigures f = ParseProcessFigures(kStat, "cpu 1\n", kLimits, 100, 4096);
  EXPECT_FALSE(f.startTimeSeconds);
  EXPECT_EQ(f.cpuSeconds, 4.0);
}

TEST(ProcessFigures, ReadFromThisProcess) {
  const ProcessFigures before = ReadProcessFigures();
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const ProcessFigures after = ReadProcessFigures();
  ::close(fd);
  ASSERT_TRUE(before.openFds && after.openFds);
  // Holds only if the reader's own descriptors count the same in both readings.
  EXPECT_EQ(*after.openFds, *before.openFds + 1);
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  EXPECT_EQ(after.maxFds, static_cast<double>(lim.rlim_cur));
  ASSERT_TRUE(after.startTimeSeconds);
  // One second of slack, because the clock is read in whole seconds.
  EXPECT_LE(*after.startTimeSeconds, static_cast<double>(std::time(nullptr)) + 1);
  // A start time without the boot time added would be mere seconds since boot, far below this
  // bound.
  EXPECT_GT(*after.startTimeSeconds, static_cast<double>(std::time(nullptr)) - 24 * 3600);
  ASSERT_TRUE(after.residentMemoryBytes && after.virtualMemoryBytes && after.cpuSeconds);
  EXPECT_GT(*after.residentMemoryBytes, 0);
  EXPECT_GE(*after.virtualMemoryBytes, *after.residentMemoryBytes);
  EXPECT_GE(*after.cpuSeconds, 0);
}

}  // namespace
}  // namespace qf::app::admin
