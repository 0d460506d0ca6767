#include "lib/server/socket/web/handshake-bound.hpp"

#include <utility>

#include <boost/asio/post.hpp>

namespace qf::server::socket::web {

// A place, counted until it goes or turns slow.
struct HandshakeBound::holder {
  std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
  bool counted = true;
};

HandshakeBound::HandshakeBound(std::size_t loops, int perLoop, std::chrono::nanoseconds silence, Start start)
    : perLoop_(perLoop), silence_(silence), start_(std::move(start)), loops_(loops) {}

HandshakeBound::Place& HandshakeBound::Place::operator=(Place&& o) noexcept {
  if (this != &o) {
    Leave();
    bound_ = std::move(o.bound_);
    loop_ = o.loop_;
    holder_ = std::move(o.holder_);
  }
  return *this;
}

void HandshakeBound::Place::Leave() {
  auto h = std::move(holder_);
  if (auto b = std::exchange(bound_, {}).lock()) b->leave(loop_, h);
}

void HandshakeBound::Admit(std::size_t loop, Socket s) {
  // Everything of a waiting socket happens on its own loop.
  auto ex = s.get_executor();
  asio::post(ex, [weak = weak_from_this(), loop, s = std::move(s)]() mutable {
    if (auto self = weak.lock()) self->admit(loop, std::move(s));
  });
}

void HandshakeBound::admit(std::size_t loop, Socket s) {
  std::lock_guard lk(mu_);
  if (closing_) return;  // the socket closes with `s`
  loopState& l = loops_[loop];
  l.silent.emplace_back(std::move(s));
  const auto it = std::prev(l.silent.end());
  // A look at readiness alone: no buffer is held while the client is silent.
  it->socket.async_wait(Socket::wait_read, [weak = weak_from_this(), loop, it](const boost::system::error_code& ec) {
    if (auto self = weak.lock()) self->readable(loop, it, ec == asio::error::operation_aborted);
  });
  armSweep(loop, l);
}

void HandshakeBound::readable(std::size_t loop, silentList::iterator it, bool failed) {
  std::unique_lock lk(mu_);
  loopState& l = loops_[loop];
  if (failed || closing_) {
    l.silent.erase(it);
    return;
  }
  // An error or the end of the stream is the HTTP phase's to report.
  Socket s = std::move(it->socket);
  l.silent.erase(it);
  if (!makeRoom(l)) {
    l.queued.push_back(std::move(s));
    armSlow(loop, l);
    return;
  }
  Place p = takePlace(loop, l);
  lk.unlock();
  start_(std::move(s), std::move(p));
}

bool HandshakeBound::makeRoom(loopState& l) {
  if (perLoop_ <= 0 || static_cast<int>(l.holders.size()) < perLoop_) return true;
  if (std::chrono::steady_clock::now() - l.holders.front()->since < kSlowHandshake) return false;
  l.holders.front()->counted = false;
  l.holders.pop_front();
  return true;
}

HandshakeBound::Place HandshakeBound::takePlace(std::size_t loop, loopState& l) {
  auto h = std::make_shared<holder>();
  l.holders.push_back(h);
  return Place(shared_from_this(), loop, std::move(h));
}

void HandshakeBound::startQueued(std::size_t loop, loopState& l) {
  while (!l.queued.empty() && !closing_ && makeRoom(l)) {
    // The place goes to the connection that waited longest.
    Socket s = std::move(l.queued.front());
    l.queued.pop_front();
    auto ex = s.get_executor();
    asio::post(ex, [self = shared_from_this(), s = std::move(s), p = takePlace(loop, l)]() mutable {
      self->start_(std::move(s), std::move(p));
    });
  }
  armSlow(loop, l);
}

// One timer per loop, armed while connections wait: due when the oldest
// place turns slow.
void HandshakeBound::armSlow(std::size_t loop, loopState& l) {
  if (l.queued.empty() || l.holders.empty() || l.slowArmed || closing_) return;
  if (!l.slow) l.slow = std::make_unique<asio::steady_timer>(l.queued.front().get_executor());
  l.slowArmed = true;
  l.slow->expires_at(l.holders.front()->since + kSlowHandshake);
  l.slow->async_wait([weak = weak_from_this(), loop](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    loopState& l = self->loops_[loop];
    l.slowArmed = false;
    self->startQueued(loop, l);
  });
}

// One timer per loop, due when the oldest silent connection still open
// reaches the limit (closed ones stay listed until their wait has ended).
void HandshakeBound::armSweep(std::size_t loop, loopState& l) {
  if (silence_.count() <= 0 || l.sweeping || closing_) return;
  auto first = l.silent.begin();
  while (first != l.silent.end() && !first->socket.is_open()) ++first;
  if (first == l.silent.end()) return;
  if (!l.sweep) l.sweep = std::make_unique<asio::steady_timer>(first->socket.get_executor());
  l.sweeping = true;
  l.sweep->expires_at(first->since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(silence_));
  l.sweep->async_wait([weak = weak_from_this(), loop](const boost::system::error_code&) {
    if (auto self = weak.lock()) self->sweep(loop);
  });
}

void HandshakeBound::sweep(std::size_t loop) {
  std::lock_guard lk(mu_);
  loopState& l = loops_[loop];
  l.sweeping = false;
  const auto now = std::chrono::steady_clock::now();
  // Closing ends the wait, whose handler removes the entry.
  for (auto& c : l.silent) {
    if (now - c.since < silence_) break;
    boost::system::error_code ec;
    c.socket.close(ec);
  }
  armSweep(loop, l);
}

void HandshakeBound::leave(std::size_t loop, const std::shared_ptr<holder>& h) {
  std::lock_guard lk(mu_);
  loopState& l = loops_[loop];
  if (!h || !h->counted) return;  // turned slow: its room was given already
  h->counted = false;
  l.holders.remove(h);
  startQueued(loop, l);
}

void HandshakeBound::CloseAll() {
  std::lock_guard lk(mu_);
  closing_ = true;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    loopState& l = loops_[i];
    l.queued.clear();
    if (l.slow) {
      // Cancelled on its own loop, like the sweep below.
      asio::post(l.slow->get_executor(), [weak = weak_from_this(), i] {
        if (auto self = weak.lock()) {
          std::lock_guard lk(self->mu_);
          if (self->loops_[i].slow) self->loops_[i].slow->cancel();
        }
      });
    }
    if (l.silent.empty()) continue;
    // Closed on their own loop; each wait then ends and its entry goes.
    asio::post(l.silent.front().socket.get_executor(), [weak = weak_from_this(), i] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      loopState& l = self->loops_[i];
      for (auto& c : l.silent) {
        boost::system::error_code ec;
        c.socket.close(ec);
      }
      if (l.sweep) l.sweep->cancel();
    });
  }
}

void HandshakeBound::Open() {
  std::lock_guard lk(mu_);
  closing_ = false;
}

int HandshakeBound::InFlight(std::size_t loop) {
  std::lock_guard lk(mu_);
  return static_cast<int>(loops_[loop].holders.size());
}

std::size_t HandshakeBound::Queued(std::size_t loop) {
  std::lock_guard lk(mu_);
  return loops_[loop].queued.size();
}

}  // namespace qf::server::socket::web
