#include "lib/server/socket/web/handshake-bound.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>

namespace qf::server::socket::web {

// One accepted connection until its HTTP phase ends: its address's share,
// and a place, counted until it goes or turns slow.
struct HandshakeBound::holder {
  holder(Clock::time_point accepted, std::string source) : accepted(accepted), source(std::move(source)) {}
  const Clock::time_point accepted;
  const std::string source;  // empty: not counted by address
  Clock::time_point placed{};
  bool counted = false;
  bool released = false;
};

std::string SourceKey(const asio::generic::stream_protocol::endpoint& peer) {
  const sockaddr* sa = peer.data();
  if (sa->sa_family == AF_INET && peer.size() >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return std::string(reinterpret_cast<const char*>(&in->sin_addr), 4);
  }
  if (sa->sa_family == AF_INET6 && peer.size() >= sizeof(sockaddr_in6)) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    const auto* b = reinterpret_cast<const char*>(&in6->sin6_addr);
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0) return std::string(b + 12, 4);
    // One host of IPv6 is given a /64 to choose its addresses from.
    return std::string(b, 8);
  }
  return {};
}

HandshakeBound::HandshakeBound(std::size_t loops, Limits limits, Start start)
    : limits_(limits), start_(std::move(start)), loops_(loops) {}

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

HandshakeBound::Clock::time_point HandshakeBound::Place::Accepted() const {
  return holder_ ? holder_->accepted : Clock::now();
}

bool HandshakeBound::Admit(std::size_t loop, Socket s) {
  std::string source;
  if (limits_.perAddress > 0) {
    boost::system::error_code ec;
    const auto peer = s.remote_endpoint(ec);
    if (!ec) source = SourceKey(peer);
  }
  auto h = std::make_shared<holder>(Clock::now(), std::move(source));
  if (!h->source.empty()) {
    std::lock_guard lk(mu_);
    int& n = perAddress_[h->source];
    if (n >= limits_.perAddress) return false;  // the socket closes with `s`
    ++n;
  }
  // Everything of a waiting socket happens on its own loop.
  auto ex = s.get_executor();
  asio::post(ex, [weak = weak_from_this(), loop, s = std::move(s), h = std::move(h)]() mutable {
    if (auto self = weak.lock()) self->admit(loop, std::move(s), std::move(h));
  });
  return true;
}

void HandshakeBound::release(holder& h) {
  if (h.released) return;
  h.released = true;
  if (h.source.empty()) return;
  auto it = perAddress_.find(h.source);
  if (it != perAddress_.end() && --it->second <= 0) perAddress_.erase(it);
}

void HandshakeBound::admit(std::size_t loop, Socket s, std::shared_ptr<holder> h) {
  std::lock_guard lk(mu_);
  if (closing_) {
    release(*h);
    return;  // the socket closes with `s`
  }
  loopState& l = loops_[loop];
  l.silent.emplace_back(std::move(s), std::move(h));
  const auto it = std::prev(l.silent.end());
  // A look at readiness alone: no buffer is held while the client is silent.
  it->socket.async_wait(Socket::wait_read, [weak = weak_from_this(), loop, it](const boost::system::error_code& ec) {
    if (auto self = weak.lock()) self->readable(loop, it, ec == asio::error::operation_aborted);
  });
  armSweep(loop, l);
}

void HandshakeBound::readable(std::size_t loop, waitList::iterator it, bool failed) {
  std::unique_lock lk(mu_);
  loopState& l = loops_[loop];
  if (failed || closing_ || !it->socket.is_open()) {
    release(*it->h);
    l.silent.erase(it);
    return;
  }
  // An error or the end of the stream is the HTTP phase's to report.
  if (!makeRoom(l)) {
    l.queued.splice(l.queued.end(), l.silent, it);
    armSlow(loop, l);
    return;
  }
  Socket s = std::move(it->socket);
  Place p = takePlace(loop, l, std::move(it->h));
  l.silent.erase(it);
  lk.unlock();
  start_(std::move(s), std::move(p));
}

bool HandshakeBound::makeRoom(loopState& l) {
  if (limits_.perLoop <= 0 || static_cast<int>(l.holders.size()) < limits_.perLoop) return true;
  if (Clock::now() - l.holders.front()->placed < kSlowHandshake) return false;
  l.holders.front()->counted = false;
  l.holders.pop_front();
  return true;
}

HandshakeBound::Place HandshakeBound::takePlace(std::size_t loop, loopState& l, std::shared_ptr<holder> h) {
  h->placed = Clock::now();
  h->counted = true;
  l.holders.push_back(h);
  return Place(shared_from_this(), loop, std::move(h));
}

void HandshakeBound::startQueued(std::size_t loop, loopState& l) {
  while (!l.queued.empty() && !closing_ && makeRoom(l)) {
    // The place goes to the connection that waited longest.
    waiting w = std::move(l.queued.front());
    l.queued.pop_front();
    auto ex = w.socket.get_executor();
    asio::post(ex, [self = shared_from_this(), s = std::move(w.socket), p = takePlace(loop, l, std::move(w.h))]() mutable {
      self->start_(std::move(s), std::move(p));
    });
  }
  armSlow(loop, l);
}

// One timer per loop, armed while connections wait: due when the oldest
// place turns slow.
void HandshakeBound::armSlow(std::size_t loop, loopState& l) {
  if (l.queued.empty() || l.holders.empty() || l.slowArmed || closing_) return;
  if (!l.slow) l.slow = std::make_unique<asio::steady_timer>(l.queued.front().socket.get_executor());
  l.slowArmed = true;
  l.slow->expires_at(l.holders.front()->placed + kSlowHandshake);
  l.slow->async_wait([weak = weak_from_this(), loop](const boost::system::error_code&) {
    auto self = weak.lock();
    if (!self) return;
    std::lock_guard lk(self->mu_);
    loopState& l = self->loops_[loop];
    l.slowArmed = false;
    self->startQueued(loop, l);
  });
}

HandshakeBound::Clock::time_point HandshakeBound::deadline(const holder& h) const {
  return h.accepted + std::chrono::duration_cast<Clock::duration>(limits_.request);
}

// One timer per loop, due when the first waiting connection still open
// reaches its limit: the silent are in accept order (closed ones stay listed
// until their wait has ended), the queued in the order their input came.
void HandshakeBound::armSweep(std::size_t loop, loopState& l) {
  if (limits_.request.count() <= 0 || closing_) return;
  Clock::time_point due = Clock::time_point::max();
  for (auto& w : l.silent) {
    if (!w.socket.is_open()) continue;
    due = deadline(*w.h);
    break;
  }
  for (auto& w : l.queued) due = std::min(due, deadline(*w.h));
  if (due == Clock::time_point::max()) return;
  if (l.sweepAt != Clock::time_point{} && l.sweepAt <= due) return;  // armed for sooner
  if (!l.sweep) {
    auto& any = !l.silent.empty() ? l.silent.front().socket : l.queued.front().socket;
    l.sweep = std::make_unique<asio::steady_timer>(any.get_executor());
  }
  l.sweepAt = due;
  l.sweep->expires_at(due);
  l.sweep->async_wait([weak = weak_from_this(), loop](const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) return;  // re-armed, or closing
    if (auto self = weak.lock()) self->sweep(loop);
  });
}

void HandshakeBound::sweep(std::size_t loop) {
  std::lock_guard lk(mu_);
  loopState& l = loops_[loop];
  l.sweepAt = {};
  const auto now = Clock::now();
  // Closing ends a silent one's wait, whose handler removes the entry.
  for (auto& w : l.silent) {
    if (deadline(*w.h) > now) break;
    boost::system::error_code ec;
    w.socket.close(ec);
  }
  for (auto it = l.queued.begin(); it != l.queued.end();) {
    if (deadline(*it->h) > now) {
      ++it;
      continue;
    }
    release(*it->h);
    it = l.queued.erase(it);  // the socket closes with its entry
  }
  armSweep(loop, l);
}

void HandshakeBound::leave(std::size_t loop, const std::shared_ptr<holder>& h) {
  if (!h) return;
  std::lock_guard lk(mu_);
  release(*h);
  if (!h->counted) return;  // turned slow: its room was given already
  loopState& l = loops_[loop];
  h->counted = false;
  l.holders.remove(h);
  startQueued(loop, l);
}

void HandshakeBound::CloseAll() {
  std::lock_guard lk(mu_);
  closing_ = true;
  for (std::size_t i = 0; i < loops_.size(); ++i) {
    loopState& l = loops_[i];
    for (auto& w : l.queued) release(*w.h);
    l.queued.clear();
    // The timers are cancelled on their own loops, like the closes below.
    for (auto* t : {l.slow.get(), l.sweep.get()}) {
      if (!t) continue;
      asio::post(t->get_executor(), [weak = weak_from_this(), i, t] {
        if (auto self = weak.lock()) {
          std::lock_guard lk(self->mu_);
          t->cancel();
          self->loops_[i].sweepAt = {};
        }
      });
    }
    if (l.silent.empty()) continue;
    // Closed on their own loop; each wait then ends and its entry goes.
    asio::post(l.silent.front().socket.get_executor(), [weak = weak_from_this(), i] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard lk(self->mu_);
      for (auto& w : self->loops_[i].silent) {
        boost::system::error_code ec;
        w.socket.close(ec);
      }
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
