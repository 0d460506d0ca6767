#pragma once
// The member tokens' verification keys while the gateway serves: the set in
// use, and the key file it came from, looked at again now and then off the
// member loops so that a new key needs no restart.
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "lib/util/errors/error.hpp"
#include "lib/util/jwt/keyset.hpp"

namespace qf::app::servlet {

class KeyRing {
 public:
  using KeySetPtr = std::shared_ptr<const util::jwt::KeySet>;
  // Reads and parses a key file; an error names the file.
  using Loader = std::function<Result<util::jwt::KeySet>(const std::string& path)>;

  static constexpr std::chrono::seconds kDefaultCheckInterval{60};

  // A set that never changes.
  explicit KeyRing(KeySetPtr keys);
  // The set read from `path`, which a thread of the ring's own looks at
  // every `interval` (zero or less: once a minute): when the file changed
  // (another inode, size or modification time) it is read again; a set
  // that loads is used by the next upgrade, one that does not is an error
  // entry and the set in use stays. Each change is told once.
  KeyRing(KeySetPtr keys, std::string path, Loader load, std::chrono::nanoseconds interval);
  ~KeyRing();
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  // The set for the next token; any thread.
  KeySetPtr Current() const;

  // Looks at the file once, as the thread does every interval. Blocking
  // file I/O: never on a member loop.
  void Check();

 private:
  struct fileStamp {
    bool ok = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    timespec mtime{};
    bool operator==(const fileStamp& o) const;
  };
  fileStamp stampNow() const;
  void watch(std::chrono::nanoseconds interval);

  const std::string path_;
  const Loader load_;
  std::mutex checkMu_;  // one look at a time
  fileStamp tried_;     // the file as it was when last read
  mutable std::mutex mu_;
  KeySetPtr current_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::thread watcher_;
};

}  // namespace qf::app::servlet
