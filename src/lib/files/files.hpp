#pragma once
// Reading files once the process serves: never on a loop. A read may block
// on a slow disk or a network file system, and a path that names a FIFO or
// a device may block for ever; every file the gateway reads after its start
// is read here, on one thread kept for such work, and only when it is a
// regular file.
#include <sys/stat.h>

#include <cstddef>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::files {

// Larger than any key, certificate chain or password file.
inline constexpr std::size_t kDefaultLimit = 1 << 20;

// The whole file, read on the calling thread (so: at start, or on OffLoop).
// What is not a regular file is refused without a read ("PATH: not a
// regular file"); opening it never waits for a writer. Errors name the
// path: "PATH: no such file or directory", "PATH: larger than N bytes".
Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit = kDefaultLimit);

// What tells that a file changed without reading it: device, inode, size
// and modification time. A path that cannot be looked at has the empty
// stamp (ok false), equal only to another empty one.
struct Stamp {
  bool ok = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{};
  bool operator==(const Stamp& o) const;
};

// The stamp of what `path` names now (a link followed). Blocking like a
// read: on OffLoop once the process serves.
Stamp StampOf(const std::string& path);

// The executor of the thread that does blocking work for the loops; it
// lives as long as the process.
asio::any_io_executor OffLoop();

// ReadRegularFile on OffLoop; resumes on the caller's executor.
asio::awaitable<Result<std::string>> ReadOffLoop(std::string path, std::size_t limit = kDefaultLimit);

}  // namespace qf::files
