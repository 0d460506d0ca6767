#pragma once
// How many connections each loop has in their HTTP phase at once. A
// handshake allocates kilobytes (buffers, parser, request and response)
// that are freed once the connection is upgraded; thousands of them at once,
// as in a reconnect storm, leave that memory scattered between the
// long-lived connections, where the allocator cannot give it back. Beyond
// the bound an accepted connection waits as its bare socket, in order.
//
// A connection takes its place only once its request has begun to arrive:
// clients that connect and stay silent hold no place, so they cannot shut
// the door on the others. Nor can clients that send a byte and stall: a
// place held longer than kSlowHandshake stops counting, since such a
// handshake waits on its client, not on the loop. Every connection's time
// counts from its accept, the wait for a place included: one still in its
// wait when the limit passes is closed there.
//
// The connections of one source address (an IPv6 /64) in their HTTP phase
// are bounded too: beyond the bound a new one is closed at once, so that one
// client cannot fill the loops' queues with stalled handshakes.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/asio/asio.hpp"

namespace qf::server::socket::web {

// Handshakes in flight per loop: enough to keep a loop busy over loopback
// round trips, few enough that their memory stays a small, reused pool.
inline constexpr int kHandshakesPerLoop = 64;
// Far longer than a handshake takes on a busy loop, short enough that places
// held by stalled clients come back before an honest client notices.
inline constexpr std::chrono::milliseconds kSlowHandshake{100};

class HandshakeBound : public std::enable_shared_from_this<HandshakeBound> {
 public:
  using Socket = asio::generic::stream_protocol::socket;
  using Clock = std::chrono::steady_clock;

  struct Limits {
    int perLoop = kHandshakesPerLoop;  // <= 0: no bound
    int perAddress = 0;                // <= 0: no bound
    // How long a connection may take from its accept until its request has
    // arrived; 0: no limit.
    std::chrono::nanoseconds request{0};
  };

  // One connection's place; given back when destroyed or left (any thread),
  // which starts the next waiting connection of the loop and ends the
  // connection's share of its address's bound. Nothing but its owner keeps
  // the bound alive: it holds sockets and timers of the loops, and must go
  // before they do.
  struct holder;
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : bound_(std::move(o.bound_)), loop_(o.loop_), holder_(std::move(o.holder_)) {}
    Place& operator=(Place&& o) noexcept;
    ~Place() { Leave(); }
    void Leave();
    // When the connection was accepted.
    Clock::time_point Accepted() const;

   private:
    friend class HandshakeBound;
    Place(const std::shared_ptr<HandshakeBound>& b, std::size_t loop, std::shared_ptr<holder> h)
        : bound_(b), loop_(loop), holder_(std::move(h)) {}
    std::weak_ptr<HandshakeBound> bound_;
    std::size_t loop_ = 0;
    std::shared_ptr<holder> holder_;
  };

  // Starts a connection's HTTP phase, on the socket's loop.
  using Start = std::function<void(Socket, Place)>;

  HandshakeBound(std::size_t loops, Limits limits, Start start);

  // A socket accepted onto loop `loop`'s executor, from any thread. It is
  // started once readable and with a place free on the loop; false when its
  // address has its bound of connections in their HTTP phase already (the
  // socket is then closed).
  bool Admit(std::size_t loop, Socket s);

  // Closes every waiting socket; later ones are closed on arrival, until
  // Open.
  void CloseAll();
  void Open();

  // Counts for tests: connections holding a place, and waiting with input.
  int InFlight(std::size_t loop);
  std::size_t Queued(std::size_t loop);

 private:
  struct waiting {
    waiting(Socket s, std::shared_ptr<holder> h) : socket(std::move(s)), h(std::move(h)) {}
    Socket socket;
    std::shared_ptr<holder> h;
  };
  using waitList = std::list<waiting>;
  struct loopState {
    std::list<std::shared_ptr<holder>> holders;  // the places that count, oldest first
    waitList silent;           // waiting for their first bytes, oldest first
    waitList queued;           // readable, waiting for a place
    std::unique_ptr<asio::steady_timer> sweep;  // closes the waiting past their limit
    Clock::time_point sweepAt{};                // when it is due; unset: not armed
    std::unique_ptr<asio::steady_timer> slow;  // while some wait: when the oldest place stops counting
    bool slowArmed = false;
  };
  void admit(std::size_t loop, Socket s, std::shared_ptr<holder> h);
  void readable(std::size_t loop, waitList::iterator it, bool failed);
  Clock::time_point deadline(const holder& h) const;
  void armSweep(std::size_t loop, loopState& l);
  void sweep(std::size_t loop);
  void leave(std::size_t loop, const std::shared_ptr<holder>& h);
  // The connection is out of its HTTP phase: its address's count goes down.
  void release(holder& h);
  // Room for one more, made by uncounting the oldest place once it is slow.
  bool makeRoom(loopState& l);
  Place takePlace(std::size_t loop, loopState& l, std::shared_ptr<holder> h);
  // Starts waiting connections while there is room, on their own loops.
  void startQueued(std::size_t loop, loopState& l);
  void armSlow(std::size_t loop, loopState& l);

  const Limits limits_;
  const Start start_;
  std::mutex mu_;
  std::vector<loopState> loops_;
  std::unordered_map<std::string, int> perAddress_;  // connections in their HTTP phase by address
  bool closing_ = false;
};

// The key under which a peer's connections are counted: its IPv4 address
// (also when mapped into IPv6), or the /64 of its IPv6 address; empty for
// other families (a local socket), which are not bounded.
std::string SourceKey(const asio::generic::stream_protocol::endpoint& peer);

}  // namespace qf::server::socket::web
