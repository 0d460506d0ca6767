#include "servlet/key-ring.hpp"

#include "lib/logging/logging.hpp"

namespace qf::app::servlet {

bool KeyRing::fileStamp::operator==(const fileStamp& o) const {
  return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

KeyRing::KeyRing(KeySetPtr keys) : current_(std::move(keys)) {}

KeyRing::KeyRing(KeySetPtr keys, std::string path, Loader load, std::chrono::nanoseconds interval)
    : path_(std::move(path)), load_(std::move(load)), current_(std::move(keys)) {
  // Stamped before the first look: the set given is the file as it was read
  // at start, and a change since then is taken up at the first check.
  tried_ = stampNow();
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultCheckInterval;
  watcher_ = std::thread([this, interval] { watch(interval); });
}

KeyRing::~KeyRing() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (watcher_.joinable()) watcher_.join();
}

KeyRing::KeySetPtr KeyRing::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

KeyRing::fileStamp KeyRing::stampNow() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

void KeyRing::Check() {
  if (!load_) return;
  std::lock_guard check(checkMu_);
  const fileStamp seen = stampNow();
  if (seen == tried_) return;
  // Stamped before reading: a file still being written is read again once
  // it changes again.
  tried_ = seen;
  auto keys = load_(path_);
  if (!keys) {
    logging::Logger().Errorf("Keys: {}; the keys in use are kept", keys.error());
    return;
  }
  const std::size_t n = keys->Entries().size();
  {
    std::lock_guard lk(mu_);
    current_ = std::make_shared<const util::jwt::KeySet>(std::move(*keys));
  }
  logging::Logger().Infof("Keys: {} reloaded: {} verification key{}", path_, n, n == 1 ? "" : "s");
}

void KeyRing::watch(std::chrono::nanoseconds interval) {
  std::unique_lock lk(mu_);
  while (!wake_.wait_for(lk, interval, [this] { return stopping_; })) {
    lk.unlock();
    Check();
    lk.lock();
  }
}

}  // namespace qf::app::servlet
