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
// the door on the others; they are closed when the silence limit passes.
// Nor can clients that send a byte and stall: a place held longer than
// kSlowHandshake stops counting, since such a handshake waits on its client,
// not on the loop.
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/asio/asio.hpp"

namespace qf::server::socket::web {

// Handshakes in flight per loop: enough to keep a loop busy over loopback
// round trips, few enough that their memory stays a small, reused pool.
inline constexpr int kHandshakesPerLoop = 64;
// Far longer than a handshake takes on a busy loop, even in a storm.
inline constexpr std::chrono::seconds kSlowHandshake{1};

class HandshakeBound : public std::enable_shared_from_this<HandshakeBound> {
 public:
  using Socket = asio::generic::stream_protocol::socket;

  // One connection's place; given back when destroyed or left (any thread),
  // which starts the next waiting connection of the loop. Nothing but its
  // owner keeps the bound alive: it holds sockets and timers of the loops,
  // and must go before they do.
  struct holder;
  class Place {
   public:
    Place() = default;
    Place(Place&& o) noexcept : bound_(std::move(o.bound_)), loop_(o.loop_), holder_(std::move(o.holder_)) {}
    Place& operator=(Place&& o) noexcept;
    ~Place() { Leave(); }
    void Leave();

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

  // `perLoop` <= 0: no bound. `silence`: how long a connection may stay
  // silent before it is closed; 0: no limit.
  HandshakeBound(std::size_t loops, int perLoop, std::chrono::nanoseconds silence, Start start);

  // A socket accepted onto loop `loop`'s executor, from any thread. It is
  // started once readable and with a place free on the loop.
  void Admit(std::size_t loop, Socket s);

  // Closes every waiting socket; later ones are closed on arrival, until
  // Open.
  void CloseAll();
  void Open();

  // Counts for tests: connections holding a place, and waiting with input.
  int InFlight(std::size_t loop);
  std::size_t Queued(std::size_t loop);

 private:
  struct silentConn {
    explicit silentConn(Socket s) : socket(std::move(s)), since(std::chrono::steady_clock::now()) {}
    Socket socket;
    std::chrono::steady_clock::time_point since;
  };
  using silentList = std::list<silentConn>;
  struct loopState {
    std::list<std::shared_ptr<holder>> holders;  // the places that count, oldest first
    silentList silent;          // waiting for their first bytes, oldest first
    std::list<Socket> queued;   // readable, waiting for a place
    std::unique_ptr<asio::steady_timer> sweep;  // closes the silent past the limit
    bool sweeping = false;
    std::unique_ptr<asio::steady_timer> slow;  // while some wait: when the oldest place stops counting
    bool slowArmed = false;
  };
  void admit(std::size_t loop, Socket s);
  void readable(std::size_t loop, silentList::iterator it, bool failed);
  void armSweep(std::size_t loop, loopState& l);
  void sweep(std::size_t loop);
  void leave(std::size_t loop, const std::shared_ptr<holder>& h);
  // Room for one more, made by uncounting the oldest place once it is slow.
  bool makeRoom(loopState& l);
  Place takePlace(std::size_t loop, loopState& l);
  // Starts waiting connections while there is room, on their own loops.
  void startQueued(std::size_t loop, loopState& l);
  void armSlow(std::size_t loop, loopState& l);

  const int perLoop_;
  const std::chrono::nanoseconds silence_;
  const Start start_;
  std::mutex mu_;
  std::vector<loopState> loops_;
  bool closing_ = false;
};

}  // namespace qf::server::socket::web
