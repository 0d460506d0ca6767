#include "lib/configuration/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "lib/util/encoding/ascii.hpp"

namespace qf::configuration {

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return CleanPath(joined);
}

std::string userHomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

namespace {
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? v : "";
}
}  // namespace

Result<std::string> ABSPathify(std::string_view in) {
  std::string path(in);
  if (path.rfind("$HOME", 0) == 0) path = userHomeDir() + path.substr(5);
  if (!path.empty() && path.front() == '$') {
    // Without a "/" the whole rest names the variable.
    const std::size_t end = path.find('/');
    const std::string name = path.substr(1, end == std::string::npos ? std::string::npos : end - 1);
    path = Getenv(name) + (end == std::string::npos ? std::string() : path.substr(end));
  }
  if (!path.empty() && path.front() == '/') return CleanPath(path);
  std::string wd;
  {
    std::vector<char> buf(4096);
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return Errorf("getwd: {}", std::strerror(errno));
      buf.resize(buf.size() * 2);
    }
    wd = buf.data();
  }
  return JoinPath(wd, path);
}

namespace {
// The system's text for an errno value, lower case as in the other texts.
std::string Reason(int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = util::encoding::LowerASCII(why[0]);
  return why;
}
}  // namespace

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

Result<bool> IsRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  const int err = errno;
  if (err == ENOENT) return false;
  const std::size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return Result<bool>(boost::system::in_place_error, Errorf("cannot look into {}: {}", folder, Reason(err)));
}

Result<std::string> ReadFile(const std::string& path) {
  auto sysError = [&](std::string_view op) {
    const int err = errno;
    return Errorf("{} {}: {}", op, path, Reason(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open");
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = sysError("read");
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

std::string Extension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

Result<std::int64_t> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Errorf("time: invalid duration \"{}\"", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::int64_t{0};
  if (s.empty()) return invalid();
  // Sum in unsigned arithmetic so that -9223372036854775808ns is representable.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return invalid();
    std::uint64_t whole = 0;
    bool any = false;
    bool overflow = false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      const unsigned d = static_cast<unsigned>(s.front() - '0');
      if (whole > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else whole = whole * 10 + d;
      any = true;
      s.remove_prefix(1);
    }
    if (overflow) return invalid();
    // Fraction digits beyond what a nanosecond can show are dropped.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<unsigned>(s.front() - '0');
          scale *= 10;
        }
        any = true;
        s.remove_prefix(1);
      }
    }
    if (!any) return invalid();
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else if (unit.empty()) return Errorf("time: missing unit in duration \"{}\"", orig);
    else return Errorf("time: unknown unit \"{}\" in duration \"{}\"", std::string(unit), orig);
    if (whole > limit / mult) return invalid();
    std::uint64_t v = whole * mult;
    if (frac > 0) {
      // frac/scale of one unit, computed without overflow: mult <= 3.6e12 and
      // frac < scale <= 1e18, so split the multiplication.
      const long double part = static_cast<long double>(frac) * static_cast<long double>(mult) /
                               static_cast<long double>(scale);
      v += static_cast<std::uint64_t>(part);
    }
    if (v > limit || total > limit - v) return invalid();
    total += v;
  }
  if (neg) return static_cast<std::int64_t>(0 - total);
  return static_cast<std::int64_t>(total);
}

}  // namespace qf::configuration
