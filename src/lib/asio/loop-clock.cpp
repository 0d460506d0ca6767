#include "lib/asio/loop-clock.hpp"

namespace qf {

asio::execution_context::id LoopClock::id;

LoopClock::LoopClock(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

LoopClock::~LoopClock() {
  // Entries still set outlive the clock only at the loop's teardown.
  entries_.clear_and_dispose([](Entry* e) { e->clock_ = nullptr; });
}

void LoopClock::shutdown() {
  shutDown_ = true;
  armed_ = false;
  timer_.reset();
}

void LoopClock::Entry::Set(const asio::any_io_executor& ex, Clock::time_point due) {
  Cancel();
  asio::use_service<LoopClock>(asio::query(ex, asio::execution::context)).add(ex, *this, due);
}

void LoopClock::Entry::Cancel() {
  if (clock_ != nullptr) clock_->remove(*this);
}

void LoopClock::add(const asio::any_io_executor& ex, Entry& e, Clock::time_point due) {
  e.clock_ = this;
  e.due_ = due;
  entries_.insert(e);
  if (!timer_ && !shutDown_) timer_.emplace(ex);
  arm();
}

void LoopClock::remove(Entry& e) {
  entries_.erase(entries_.iterator_to(e));
  e.clock_ = nullptr;
  // The queued wait for a removed first entry stays: it finds nothing due
  // and waits again. Only an empty clock gives up its wait, so that an idle
  // loop can run out of work.
  if (entries_.empty() && armed_) {
    armed_ = false;
    timer_->cancel();
  }
}

// Every entry that is due is taken off before it fires: its owner may set
// it again, or set or cancel others.
void LoopClock::fireDue() {
  const auto now = Clock::now();
  while (!entries_.empty() && entries_.begin()->due_ <= now) {
    Entry& e = *entries_.begin();
    entries_.erase(entries_.begin());
    e.clock_ = nullptr;
    e.fire_(e.owner_);
  }
  arm();
}

void LoopClock::arm() {
  if (entries_.empty() || !timer_) return;
  const auto due = entries_.begin()->due_;
  if (armed_ && timer_->expiry() <= due) return;  // the queued wait comes first and waits again
  armed_ = true;
  timer_->expires_at(due);
  timer_->async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;  // cancelled: a later arm took over, or the clock emptied or stopped
    armed_ = false;
    fireDue();
  });
}

}  // namespace qf
