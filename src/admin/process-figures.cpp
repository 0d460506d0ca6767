/*
 * Works out the process figures from the texts under /proc. ReadProcessFigures does the reading
 * and hands the texts, the tick rate and the page size to ParseProcessFigures, which opens no file
 * and can be run on fixed texts. A file that cannot be read arrives as an empty text in which no
 * field is found, so a failure costs just the figures that depend on it.
 */
#include "admin/process-figures.hpp"

#include <dirent.h>
#include <unistd.h>

#include <charconv>
#include <string>
#include <vector>

#include "lib/configuration/util.hpp"

namespace qf::app::admin {

namespace {

// The words are views into `text`, which must outlive them. Runs of blanks count as one separator.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\n", i);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\n", start);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    i = end;
  }
  return out;
}

// The whole word must be digits: "unlimited", "12kB", "-1" and a number too large for the type all
// give none.
std::optional<double> Number(std::string_view word) {
  unsigned long long v = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return static_cast<double>(v);
}

// The rest of the line that begins with `label`, or none.
std::optional<std::string_view> LineAfter(std::string_view text, std::string_view label) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(at, end - at);
    if (line.substr(0, label.size()) == label) return line.substr(label.size());
    at = end + 1;
  }
  return std::nullopt;
}

// Descriptors open now, less the one the count itself holds.
std::optional<double> CountOpenFds() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return std::nullopt;
  double n = 0;
  while (const dirent* e = ::readdir(dir)) {
    // Skips "." and "..", which are no descriptors.
    if (e->d_name[0] != '.') ++n;
  }
  ::closedir(dir);
  // With descriptors 0, 1 and 2 open the loop counts 4, and 3 is returned.
  return n - 1;
}

std::string ReadOrEmpty(const std::string& path) {
  auto text = qf::configuration::ReadFile(path);
  return text ? std::move(*text) : std::string();
}

}  // namespace

ProcessFigures ParseProcessFigures(std::string_view selfStat, std::string_view stat, std::string_view limits,
                                   long ticksPerSecond, long pageSize) {
  ProcessFigures f;
  // The command name in parentheses may hold blanks and parentheses of its
  // own: the fields are counted from the last ")", which is field 2.
  if (const std::size_t close = selfStat.rfind(')'); close != std::string_view::npos && ticksPerSecond > 0) {
    // The first word after the ")" is field 3, hence the n - 3 below: in "7 (a b) S 1", field(4)
    // is w[1], the "1".
    const auto w = Words(selfStat.substr(close + 1));
    auto field = [&w](std::size_t n) { return n - 3 < w.size() ? Number(w[n - 3]) : std::nullopt; };
    const double ticks = static_cast<double>(ticksPerSecond);
    const auto user = field(14);
    const auto system = field(15);
    // Needs both, since one alone would pass for the total. At 100 ticks a second, 250 and 50
    // ticks give 3 seconds.
    if (user && system) f.cpuSeconds = (*user + *system) / ticks;
    f.virtualMemoryBytes = field(23);
    // Counted in pages, unlike the virtual size, which is in bytes already: 1000 pages of 4096
    // give 4096000.
    if (auto rss = field(24)) f.residentMemoryBytes = *rss * static_cast<double>(pageSize);
    // Started this many ticks after the boot.
    if (auto started = field(22)) {
      if (auto boot = LineAfter(stat, "btime ")) {
        const auto words = Words(*boot);
        if (auto bootTime = words.empty() ? std::nullopt : Number(words[0])) {
          // A boot time of 1000 and a start 500 ticks later, at 100 a second, give 1005.
          f.startTimeSeconds = *bootTime + *started / ticks;
        }
      }
    }
  }
  if (auto open = LineAfter(limits, "Max open files")) {
    const auto w = Words(*open);
    // The soft limit comes first on the line, the hard one after it.
    if (!w.empty()) f.maxFds = Number(w[0]);  // "unlimited" is no figure
  }
  return f;
}

ProcessFigures ReadProcessFigures() {
  ProcessFigures f = ParseProcessFigures(ReadOrEmpty("/proc/self/stat"), ReadOrEmpty("/proc/stat"),
                                         ReadOrEmpty("/proc/self/limits"), ::sysconf(_SC_CLK_TCK),
                                         ::sysconf(_SC_PAGESIZE));
  f.openFds = CountOpenFds();
  return f;
}

}  // namespace qf::app::admin
