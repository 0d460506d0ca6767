#include "lib/server/socket/ping-clock.hpp"

#include <boost/asio/steady_timer.hpp>

namespace qf::server::socket {

asio::execution_context::id PingClock::id;

// The connections of one period, earliest tick first, and the timer that
// waits for the first of them.
struct pingTrack {
  pingTrack(const asio::any_io_executor& ex, net::Clock::duration p) : period(p), timer(ex) {}
  net::Clock::duration period;
  asio::steady_timer timer;
  PingClock::Entry* head = nullptr;
  PingClock::Entry* tail = nullptr;
  bool armed = false;
};

namespace {

void arm(pingTrack& t);

}  // namespace

// The list operations need the entry's private links.
struct PingClock::links {
  static void append(pingTrack& t, Entry* e, net::Clock::time_point due) {
    e->track_ = &t;
    e->due_ = due;
    e->prev_ = t.tail;
    e->next_ = nullptr;
    if (t.tail != nullptr) {
      t.tail->next_ = e;
    } else {
      t.head = e;
    }
    t.tail = e;
  }
  static void remove(pingTrack& t, Entry* e) {
    if (e->prev_ != nullptr) {
      e->prev_->next_ = e->next_;
    } else {
      t.head = e->next_;
    }
    if (e->next_ != nullptr) {
      e->next_->prev_ = e->prev_;
    } else {
      t.tail = e->prev_;
    }
    e->prev_ = e->next_ = nullptr;
    e->track_ = nullptr;
  }
  static net::Clock::time_point due(const Entry* e) { return e->due_; }
  static void tick(Entry* e) { e->tick_(e->owner_); }
  static Entry* next(Entry* e) { return e->next_; }
  static void detach(Entry* e) { e->track_ = nullptr; }
};

namespace {

// Ticks every connection that is due. Each goes to the back with its next
// tick one period from now, which keeps the list in order: every other
// entry was placed no later than now. A tick that came late is not made up.
void fire(pingTrack& t) {
  const auto now = net::Clock::now();
  while (t.head != nullptr && PingClock::links::due(t.head) <= now) {
    PingClock::Entry* e = t.head;
    // Moved before the tick runs: the tick may make it leave.
    PingClock::links::remove(t, e);
    PingClock::links::append(t, e, now + t.period);
    PingClock::links::tick(e);
  }
  arm(t);
}

void arm(pingTrack& t) {
  if (t.head == nullptr) {
    // Nothing left to tick: no wait stays queued to keep the loop busy.
    if (t.armed) t.timer.cancel();
    t.armed = false;
    return;
  }
  const auto due = PingClock::links::due(t.head);
  if (t.armed && t.timer.expiry() <= due) return;  // the queued wait re-arms when it fires
  t.armed = true;
  t.timer.expires_at(due);
  t.timer.async_wait([tp = &t](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: a later arm took over, or the clock stopped
    tp->armed = false;
    fire(*tp);
  });
}

}  // namespace

PingClock::PingClock(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

PingClock::~PingClock() {
  // Connections still on the clock outlive it only at the loop's teardown.
  for (auto& t : tracks_) {
    for (Entry* e = t->head; e != nullptr; e = links::next(e)) links::detach(e);
  }
}

pingTrack* PingClock::trackFor(const asio::any_io_executor& ex, net::Clock::duration period) {
  for (auto& t : tracks_) {
    if (t->period == period) return t.get();
  }
  tracks_.push_back(std::make_unique<pingTrack>(ex, period));
  return tracks_.back().get();
}

void PingClock::Entry::Join(const asio::any_io_executor& ex, net::Clock::duration period, void (*tick)(void*),
                            void* owner) {
  Leave();
  if (period.count() <= 0) return;
  auto& clock = asio::use_service<PingClock>(asio::query(ex, asio::execution::context));
  pingTrack& t = *clock.trackFor(ex, period);
  tick_ = tick;
  owner_ = owner;
  links::append(t, this, net::Clock::now() + period);
  if (!t.armed) arm(t);
}

void PingClock::Entry::Leave() {
  pingTrack* t = track_;
  if (t == nullptr) return;
  links::remove(*t, this);
  if (t->head == nullptr) arm(*t);
}

}  // namespace qf::server::socket
