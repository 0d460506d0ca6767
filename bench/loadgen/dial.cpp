/*
 * Opens client connections one coroutine at a time, with source addresses shared between the
 * dials. DialOne binds a loopback dial to the current address, connects and upgrades, and a timer
 * closes the socket if that takes too long. When an address has no ports left, the dial reports it
 * to SourceAddresses and starts again with a new socket. Failures come back as a DialResult that
 * tells a failed dial from a failed handshake.
 */
#include "bench/loadgen/dial.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cerrno>
#include <cstring>

namespace qf::bench::loadgen {

namespace {

namespace client = qf::server::socket::client;
using generic_stream = asio::generic::stream_protocol;
// Makes an awaited operation return its error code as a value instead of throwing it.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);
// Per-socket ephemeral port range (Linux 6.3); not in glibc's headers yet.
constexpr int kIpLocalPortRange = 51;

// State of one attempt, shared with the timer's handler, which can still be queued when the
// coroutine has moved on.
struct dialState {
  explicit dialState(asio::any_io_executor ex) : sock(ex), timer(ex) {}
  generic_stream::socket sock;
  asio::steady_timer timer;
  bool done = false;
  bool timedOut = false;
};

DialResult failed(DialFailure f, std::string why) { return DialResult{nullptr, f, std::move(why)}; }

}  // namespace

Result<Target> ParseTarget(const std::string& url) {
  auto resolved = client::ResolveURL(url);
  if (!resolved) return Errorf("-url: {}", resolved.error().Message());
  Target t;
  static_cast<client::Target&>(t) = std::move(*resolved);
  const auto addr = t.endpoint.address();
  t.loopback = addr.is_v4() && (addr.to_v4().to_uint() >> 24) == 127;
  return t;
}

// Many dials can fail on the same address at once. The exchange succeeds for the first and finds a
// changed value for the rest, so the address moves one step and not one per failure. From host 254
// the loop skips 255 and 256 and lands on 257, that is 127.0.1.1.
void SourceAddresses::Exhausted(std::uint32_t exhausted) {
  std::uint32_t want = exhausted;
  std::uint32_t next = exhausted + 1;
  while ((next & 0xff) == 0 || (next & 0xff) == 0xff) ++next;  // no x.y.z.0 or x.y.z.255
  current_.compare_exchange_strong(want, next);
}

// The timer is set to the far end of time, so in practice Done's cancel is what wakes it. The
// count is tested again after each wake-up, and a count of zero returns without waiting.
asio::awaitable<void> WaitGroup::Wait() {
  while (n_ > 0) {
    timer_.expires_at(asio::steady_timer::time_point::max());
    co_await timer_.async_wait(as_tuple);
  }
}

asio::awaitable<DialResult> DialOne(const Target& target, const DialSettings& settings, SourceAddresses& src) {
  auto ex = co_await asio::this_coro::executor;
  for (int attempt = 0;; ++attempt) {
    auto st = std::make_shared<dialState>(ex);
    boost::system::error_code ec;
    st->sock.open(generic_stream(AF_INET, IPPROTO_TCP), ec);
    if (ec) co_return failed(DialFailure::dial, "socket: " + ec.message());
    st->sock.set_option(asio::ip::tcp::no_delay(true), ec);
    if (settings.receiveBuffer > 0) {
      st->sock.set_option(asio::socket_base::receive_buffer_size(settings.receiveBuffer), ec);
      if (ec) co_return failed(DialFailure::dial, "SO_RCVBUF: " + ec.message());
    }
    std::uint32_t srcHost = 0;
    if (target.loopback) {
      // Let connect pick the port for the whole four-tuple, not bind for
      // the address alone, so one address serves every server port.
      int one = 1;
      ::setsockopt(st->sock.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
      if (settings.portLow > 0) {
        // The option takes both ends in one word, the low port in the lower 16 bits: 4096-8192
        // becomes 0x20001000.
        const std::uint32_t range =
            static_cast<std::uint32_t>(settings.portLow) | (static_cast<std::uint32_t>(settings.portHigh) << 16);
        if (::setsockopt(st->sock.native_handle(), IPPROTO_IP, kIpLocalPortRange, &range, sizeof range) != 0)
          co_return failed(DialFailure::dial, std::string("-port-range: ") + std::strerror(errno));
      }
      srcHost = src.Current();
      st->sock.bind(generic_stream::endpoint(asio::ip::tcp::endpoint(SourceAddresses::Address(srcHost), 0)), ec);
      if (ec.value() == EADDRINUSE || ec.value() == EADDRNOTAVAIL) {
        src.Exhausted(srcHost);
        // Bind and connect failures share this counter. Once it is used up, the code falls through
        // and returns the kernel's error.
        if (attempt < 1000) continue;
      }
      if (ec) co_return failed(DialFailure::dial, "bind: " + ec.message());
    }
    st->timer.expires_after(settings.timeout);
    // The weak pointer avoids a cycle, as the timer inside the state owns this handler. Cancelling
    // can't recall a handler that is already queued with a success code, so done is checked before
    // the socket is closed.
    st->timer.async_wait([weak = std::weak_ptr<dialState>(st)](const boost::system::error_code& e) {
      auto s = weak.lock();
      if (e || !s || s->done) return;
      s->timedOut = true;
      boost::system::error_code ignored;
      s->sock.close(ignored);
    });
    auto [cec] = co_await st->sock.async_connect(generic_stream::endpoint(target.endpoint), as_tuple);
    // With the port choice put off until connect, running out of ports shows up here and not at
    // bind. The old timer is stopped before the next attempt makes its own.
    if (cec.value() == EADDRNOTAVAIL || cec.value() == EADDRINUSE) {
      st->done = true;
      st->timer.cancel();
      src.Exhausted(srcHost);
      if (attempt < 1000) continue;
    }
    if (cec) {
      st->done = true;
      st->timer.cancel();
      co_return failed(DialFailure::dial, st->timedOut ? "connect: timeout" : "connect: " + cec.message());
    }

    // Read before the upgrade, which takes the socket over.
    const int fd = st->sock.native_handle();
    // The timer closes a plain socket; a TLS connection, which takes the
    // socket over, keeps the same limit as its deadlines.
    net::SslCtxPtr tls = target.tls ? settings.tls : nullptr;
    const net::Deadline deadline = net::Clock::now() + settings.timeout;
    auto c = co_await client::Upgrade(st->sock, target, settings.compression, std::move(tls), deadline);
    st->done = true;
    st->timer.cancel();
    if (!c) co_return failed(DialFailure::handshake, st->timedOut ? "handshake: timeout" : c.error().Message());
    co_return DialResult{std::move(*c), DialFailure::none, {}, fd};
  }
}

}  // namespace qf::bench::loadgen
