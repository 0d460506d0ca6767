/*
 * Turns path texts into cleaned paths, and tests and reads the files that paths name. CleanPath
 * works on the text alone, and both JoinPath and ABSPathify end in it, so their non-empty results
 * share one form. ABSPathify also reads the environment and the working directory. The file
 * functions ask the system on each call and keep no state between calls.
 */
#include "lib/configuration/util.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lib/util/encoding/quote.hpp"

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
      // A ".." takes back the last kept name. With none left it is dropped under a root but kept
      // in a relative path: "/a/../../b" gives "/b", while "a/../../b" gives "../b".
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
  // Tests the text as it stands after the HOME step, so a home value that itself begins with "$"
  // is expanded here. An unset variable counts as empty: "$DIR/x" becomes "/x", and "$DIR" alone
  // ends as the working directory.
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
    // ERANGE means the buffer is too short, so it doubles (4096, then 8192) until the path fits.
    while (::getcwd(buf.data(), buf.size()) == nullptr) {
      if (errno != ERANGE) return Errorf("getwd: {}", std::strerror(errno));
      buf.resize(buf.size() * 2);
    }
    wd = buf.data();
  }
  return JoinPath(wd, path);
}

bool Exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode);
}

Result<bool> IsRegularFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // Saved at once, since the string work below may change errno.
  const int err = errno;
  if (err == ENOENT) return false;
  const std::size_t slash = path.rfind('/');
  // "/etc/x/a.json" gives "/etc/x", "/a.json" gives "/", and "a.json" gives ".".
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  return Result<bool>(boost::system::in_place_error, Errorf("cannot look into {}: {}", folder, util::encoding::SystemReason(err)));
}

Result<std::string> ReadFile(const std::string& path) {
  auto sysError = [&](std::string_view op) {
    const int err = errno;
    return Errorf("{} {}: {}", op, path, util::encoding::SystemReason(err));
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open");
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Built before the close, which may overwrite the errno it reads.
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
  // Counts one past the index, so the unsigned loop can end at 0. Scanning from the end,
  // "a.tar.gz" gives ".gz", and "x.d/conf" stops at the slash and gives "".
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

}  // namespace qf::configuration
