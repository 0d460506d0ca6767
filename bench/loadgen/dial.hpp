#pragma once
// Dialling many client connections from one host: the target URL, source
// addresses that move through 127.0.0.0/8 when one runs out of ports, and
// one dial with its upgrade under a time-out.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/asio/asio.hpp"
#include "lib/server/socket/client/client.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::bench::loadgen {

// The URL, and whether it is on 127.0.0.0/8 (source addresses can then
// move through that block).
struct Target : server::socket::client::Target {
  bool loopback = false;
};

Result<Target> ParseTarget(const std::string& url);

// Source addresses for loopback targets: one address has about 28,000
// ports towards one server port, so when the kernel has none left for the
// current address every later dial moves on to the next one in 127.0.0.0/8.
class SourceAddresses {
 public:
  explicit SourceAddresses(std::uint32_t first) : first_(first), current_(first) {}
  // How many addresses dials have moved through so far.
  std::int64_t Used() const { return static_cast<std::int64_t>(current_.load() - first_) + 1; }
  std::uint32_t Current() const { return current_.load(); }
  // Moves past `exhausted` unless another dial already did.
  void Exhausted(std::uint32_t exhausted);
  static boost::asio::ip::address_v4 Address(std::uint32_t host) {
    return boost::asio::ip::address_v4(0x7f000000u | host);
  }

 private:
  std::uint32_t first_;
  std::atomic<std::uint32_t> current_;
};

struct DialSettings {
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};  // connect and upgrade together
  bool compression = false;
  // Local ports to use, per socket; 0: the system's range. A small range
  // shows the move to further source addresses without opening tens of
  // thousands of connections.
  int portLow = 0, portHigh = 0;
  // SO_RCVBUF set before connecting (the window is scaled at the
  // handshake); 0: the system's.
  int receiveBuffer = 0;
  // wss:// targets: the TLS client context.
  net::SslCtxPtr tls;
};

enum class DialFailure { none, dial, handshake };

struct DialResult {
  std::shared_ptr<server::socket::SocketConn> conn;  // null on failure
  DialFailure failure = DialFailure::none;
  std::string why;
  int fd = -1;  // the connection's socket, for readings such as TCP_INFO; the connection owns it
};

// Connects (from `src` when the target is on loopback) and upgrades.
asio::awaitable<DialResult> DialOne(const Target& target, const DialSettings& settings, SourceAddresses& src);

// Counts tasks down to zero on one loop.
class WaitGroup {
 public:
  explicit WaitGroup(asio::any_io_executor ex) : timer_(ex) {}
  void Add(int n) { n_ += n; }
  void Done() {
    if (--n_ == 0) timer_.cancel();
  }
  asio::awaitable<void> Wait();

 private:
  int n_ = 0;
  asio::steady_timer timer_;
};

}  // namespace qf::bench::loadgen
