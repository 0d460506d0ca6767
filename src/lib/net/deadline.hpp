#pragma once
// One direction (read or write) of a socket-backed connection: its deadline
// on the loop's clock and the cancellation of the operation pending in it.
// Shared by the plain and the TLS connection; not part of their interface.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/cancellation_signal.hpp>

#include "lib/asio/loop-clock.hpp"
#include "lib/net/net-conn.hpp"

namespace qf::net::detail {

extern const Error ErrTimeout;  // "i/o timeout", a NetError with both flags
extern const Error ErrClosed;   // "use of closed network connection"

inline bool Passed(Deadline d) { return d != Deadline{} && Clock::now() >= d; }

struct Direction {
  Direction(void (*fire)(void*), void* owner) : entry(fire, owner) {}
  Deadline deadline{};
  // Set for the deadline, or for an earlier one: a later deadline keeps the
  // entry, which sets itself again when it finds the deadline moved, so a
  // deadline pushed on per message costs nothing on the clock.
  LoopClock::Entry entry;
  bool pending = false;
  bool timedOut = false;
  asio::cancellation_signal signal;

  // Around each operation that waits: the slot its deadline cancels it by.
  asio::cancellation_slot begin() {
    pending = true;
    timedOut = false;
    return signal.slot();
  }
  void end() {
    pending = false;
    signal.slot().clear();
  }

  // Puts the deadline on the loop's clock, unless the entry is set for no
  // later; without a deadline, or once the connection is closed, the entry
  // leaves the clock for good, so that its owner may be destroyed on any
  // thread.
  void Arm(const asio::any_io_executor& ex, bool closed) {
    if (deadline == Deadline{} || closed) {
      entry.Cancel();
      return;
    }
    if (entry.IsSet() && entry.Due() <= deadline) return;
    entry.Set(ex, deadline);
  }

  // The entry fired: when the deadline has passed while an operation is
  // pending, that operation alone is cancelled.
  void Fire(const asio::any_io_executor& ex, bool closed) {
    if (deadline == Deadline{}) return;
    if (!Passed(deadline)) {
      Arm(ex, closed);  // the deadline moved on while the entry was set
      return;
    }
    if (!pending) return;
    timedOut = true;
    // Terminal: a composed write accepts no weaker cancellation, and a
    // stream that timed out mid-write is not written again anyway.
    signal.emit(asio::cancellation_type::terminal);
  }
};

// The deadline hooks of a connection's state: `State` has `socket`,
// `closed` and the two directions `rd` and `wr`.
template <class State>
void FireRead(void* p) {
  auto& st = *static_cast<State*>(p);
  st.rd.Fire(st.socket.get_executor(), st.closed);
}
template <class State>
void FireWrite(void* p) {
  auto& st = *static_cast<State*>(p);
  st.wr.Fire(st.socket.get_executor(), st.closed);
}
template <class State>
void Arm(State& st, Direction& d) {
  d.Arm(st.socket.get_executor(), st.closed);
}

// A new read deadline, armed at once.
template <class State>
void SetReadDeadline(State& st, Deadline t) {
  st.rd.deadline = t;
  Arm(st, st.rd);
}

// A new write deadline. Every frame sets it again; an unchanged one is left
// as it is.
template <class State>
void SetWriteDeadline(State& st, Deadline t) {
  if (st.wr.deadline == t) return;
  st.wr.deadline = t;
  Arm(st, st.wr);
}

// What a failed wait of direction `d` reports.
template <class State>
Error OpError(const State& st, const Direction& d, const boost::system::error_code& ec) {
  if (d.timedOut) return ErrTimeout;
  if (st.closed) return ErrClosed;
  return FromErrorCode(ec);
}

// Bytes read before the connection was made (the rest of an HTTP request's
// buffer), delivered by the first reads; most connections have none and
// keep only the pointer.
class Prefetched {
 public:
  void Set(std::string bytes) {
    if (!bytes.empty()) unread_ = std::make_unique<unread>(std::move(bytes));
  }
  bool Has() const { return unread_ != nullptr; }
  // Copies what fits of them into `buf`; forgets them once all are taken.
  std::size_t Take(asio::mutable_buffer buf) {
    const std::size_t n = std::min(buf.size(), unread_->bytes.size() - unread_->off);
    std::memcpy(buf.data(), unread_->bytes.data() + unread_->off, n);
    unread_->off += n;
    if (unread_->off == unread_->bytes.size()) unread_.reset();
    return n;
  }

 private:
  struct unread {
    explicit unread(std::string b) : bytes(std::move(b)) {}
    std::string bytes;
    std::size_t off = 0;
  };
  std::unique_ptr<unread> unread_;
};

}  // namespace qf::net::detail
