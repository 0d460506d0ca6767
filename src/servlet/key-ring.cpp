/*
 * Holds the verification keys in use and swaps in a new set when the key file's stamp changes. A
 * timer loop calls Check, which loads the file and replaces a shared pointer. Current copies that
 * pointer, so a caller finishes with the set it began with.
 */
#include "servlet/key-ring.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/files/files.hpp"
#include "lib/logging/logging.hpp"

namespace qf::app::servlet {

KeyRing::KeyRing(KeySetPtr keys) : current_(std::move(keys)) {}

KeyRing::KeyRing(KeySetPtr keys, std::string path, Loader load)
    : path_(std::move(path)), load_(std::move(load)), current_(std::move(keys)) {}

namespace {

asio::awaitable<void> watch(std::weak_ptr<KeyRing> weak, std::chrono::nanoseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::duration_cast<asio::steady_timer::duration>(every));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    // Locked only after the wait: the loop doesn't keep the ring alive, and ends at the first tick
    // after its last owner lets go.
    auto ring = weak.lock();
    if (!ring) co_return;
    ring->Check();
  }
}

}  // namespace

void KeyRing::Watch(const std::shared_ptr<KeyRing>& ring, std::chrono::nanoseconds interval) {
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultCheckInterval;
  asio::co_spawn(files::OffLoop(), watch(ring, interval), asio::detached);
}

KeyRing::KeySetPtr KeyRing::Current() const {
  std::lock_guard lk(mu_);
  return current_;
}

void KeyRing::Check() {
  if (!load_) return;
  // Held across the load, while mu_ is taken only for the swap, so Current never waits for file
  // reading.
  std::lock_guard check(checkMu_);
  const files::Stamp seen = files::StampOf(path_);
  // The first check always loads; a failed load is not retried until the stamp differs.
  if (tried_ && seen == *tried_) return;
  // Stamped before reading: a file still being written is read again once
  // it changes again.
  tried_ = seen;
  auto keys = load_(path_);
  if (!keys) {
    logging::Logger().Errorf("Keys: {}; the keys in use are kept", keys.error());
    return;
  }
  // Counted before the set is moved from.
  const std::size_t n = keys->Entries().size();
  {
    std::lock_guard lk(mu_);
    if (current_ && current_->Same(*keys)) return;  // rewritten, not changed
    current_ = std::make_shared<const util::jwt::KeySet>(std::move(*keys));
  }
  logging::Logger().Infof("Keys: {} reloaded: {} verification key{}", path_, n, n == 1 ? "" : "s");
}

}  // namespace qf::app::servlet
