#pragma once
// A pool of Redis connections to one server, borrowed from any loop. A
// borrower waits, without blocking its loop, while the most connections
// are out; connections are dialled when borrowed, never ahead of time.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/generic/stream_protocol.hpp>

#include "gateway/external/redis/conn.hpp"
#include "lib/asio/slots.hpp"

namespace qf::gateway::external::redis {

// Borrowing from a closed pool.
extern const Error ErrPoolClosed;

class TLSClient;

// How every connection is set up after its dial, before it is lent.
struct DialOptions {
  // TLS over the socket when set.
  std::shared_ptr<const TLSClient> TLS;
  // AUTH [Username] Password; no AUTH without a password.
  std::string Username;
  std::string Password;
};

struct PoolOptions {
  // Connections given back that are kept for the next borrower.
  std::size_t MaxIdle = 1;
  // Connections out at once (borrowed and idle together).
  std::size_t MaxActive = 3;
  // An idle connection older than these is closed instead of lent; zero:
  // no limit.
  std::chrono::nanoseconds IdleTimeout{0};
  std::chrono::nanoseconds MaxConnLifetime{0};
};

class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static std::shared_ptr<Pool> New(std::string network, std::string address, PoolOptions options,
                                   DialOptions dial = {});
  ~Pool();

  // A connection bound to `ex` (the caller's executor without one). Never
  // fails: a dial that fails (its TLS handshake and AUTH included) gives a
  // connection whose every operation fails with the dial error; a closed
  // pool gives one failing with ErrPoolClosed.
  asio::awaitable<std::shared_ptr<Conn>> Borrow();
  asio::awaitable<std::shared_ptr<Conn>> Borrow(asio::any_io_executor ex);

  // Closes the idle connections and wakes every waiting borrower; borrowed
  // connections close when given back.
  Error Close();

  // Borrowed and idle connections.
  std::size_t ActiveCount() const;
  std::size_t IdleCount() const;

 private:
  // A connection given back, held as a bare descriptor: it belongs to no
  // loop until it is lent again, so no loop has to outlive the pool.
  struct idle {
    int fd = -1;
    asio::generic::stream_protocol protocol{0, 0};
    ReplyReader reader;
    std::chrono::steady_clock::time_point created;
    std::chrono::steady_clock::time_point returned;
  };

  Pool(std::string network, std::string address, PoolOptions options, DialOptions dial);
  asio::awaitable<std::shared_ptr<Conn>> borrowHere(asio::any_io_executor ex);
  // A new connection, set up and not yet counted as borrowed.
  asio::awaitable<Result<std::shared_ptr<Conn>>> dial(asio::any_io_executor ex);
  std::optional<idle> takeIdle();
  // Called by Conn::Close.
  void giveBack(Conn& c, bool reusable);

  const std::string network_;
  const std::string address_;
  const PoolOptions options_;
  const DialOptions dial_;
  Slots slots_;
  mutable std::mutex mu_;
  std::deque<idle> idle_;  // most recently given back first
  std::size_t borrowed_ = 0;
  bool closed_ = false;

  friend class Conn;
};

// A connect that has not completed after this long fails.
inline constexpr std::chrono::seconds kConnectTimeout{5};

// Connects one socket: network "tcp", "tcp4", "tcp6" (address
// "host:port") or "unix" (address a socket path), each address tried for
// at most kConnectTimeout.
asio::awaitable<Result<Stream::Socket>> Dial(asio::any_io_executor ex, std::string network, std::string address);

}  // namespace qf::gateway::external::redis
