#pragma once
// One timer per loop for any number of deadlines. A deadline is an entry
// kept inside its owner and ordered by its due time; the loop's one timer
// waits for the earliest. An owner with a deadline thus holds no timer and
// no pending wait of its own, which is what lets an idle connection be
// small. For loops run by one thread: an entry is set and cancelled on its
// loop only, and an owner destroyed elsewhere cancels its entries on the
// loop first.
#include <chrono>
#include <optional>

#include <boost/intrusive/set.hpp>

#include "lib/asio/asio.hpp"

namespace qf {

class LoopClock : public asio::execution_context::service {
 public:
  using Clock = std::chrono::steady_clock;

  class Entry : public boost::intrusive::set_base_hook<boost::intrusive::optimize_size<true>> {
   public:
    // `fire(owner)` runs on the loop when a due time set here has come.
    Entry(void (*fire)(void*), void* owner) : fire_(fire), owner_(owner) {}
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;
    ~Entry() { Cancel(); }

    // Fires once at `due`, on the loop of `ex`; replaces a due time set
    // before. A due time already passed fires on the loop's next turn.
    void Set(const asio::any_io_executor& ex, Clock::time_point due);
    void Cancel();
    bool IsSet() const { return clock_ != nullptr; }
    Clock::time_point Due() const { return due_; }

   private:
    friend class LoopClock;
    LoopClock* clock_ = nullptr;
    Clock::time_point due_{};
    void (*fire_)(void*);
    void* owner_;
  };

  using key_type = LoopClock;
  static asio::execution_context::id id;

  explicit LoopClock(asio::execution_context& ctx);
  ~LoopClock() override;

 private:
  struct byDue {
    bool operator()(const Entry& a, const Entry& b) const { return a.due_ < b.due_; }
  };
  using entries = boost::intrusive::multiset<Entry, boost::intrusive::compare<byDue>>;

  // Gives up the timer while the timer service still stands: the loop's
  // services go in the reverse order of their making, and this one may be
  // older than the timers'.
  void shutdown() override;
  void add(const asio::any_io_executor& ex, Entry& e, Clock::time_point due);
  void remove(Entry& e);
  void fireDue();
  void arm();

  entries entries_;
  std::optional<asio::steady_timer> timer_;  // made with the first entry's executor
  bool armed_ = false;
  bool shutDown_ = false;
};

}  // namespace qf
