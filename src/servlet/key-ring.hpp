#pragma once
// The member tokens' verification keys while the gateway serves: the set in
// use, and the key file it came from, looked at again now and then off the
// member loops so that a new key needs no restart.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "lib/files/files.hpp"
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
  // The set read from `path`, to be looked at again with `load`.
  KeyRing(KeySetPtr keys, std::string path, Loader load);
  KeyRing(const KeyRing&) = delete;
  KeyRing& operator=(const KeyRing&) = delete;

  // Looks at the ring's file every `interval` (zero or less: once a minute)
  // on the thread that does the loops' blocking work (files::OffLoop), for
  // as long as the ring lives.
  static void Watch(const std::shared_ptr<KeyRing>& ring, std::chrono::nanoseconds interval);

  // The set for the next token; any thread.
  KeySetPtr Current() const;

  // Looks at the file once: when it changed (another inode, size or
  // modification time; always, at the first look) it is read again; other
  // keys than those in use are used by the next upgrade, a file that does
  // not load is an error entry and the set in use stays. Each change is
  // told once; a file rewritten with the same keys is not told at all.
  // Blocking file I/O: never on a member loop.
  void Check();

 private:
  const std::string path_;
  const Loader load_;
  std::mutex checkMu_;  // one look at a time
  // The file as it was when last read; none before the first look, since it
  // may have changed after the set given was read from it.
  std::optional<files::Stamp> tried_;
  mutable std::mutex mu_;
  KeySetPtr current_;
};

}  // namespace qf::app::servlet
