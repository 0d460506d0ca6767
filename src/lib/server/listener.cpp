/*
 * Opens TCP and Unix listening sockets and hands out the connections that arrive on them. Listen
 * picks the path by network name, listenTCP or listenUnix turns the text address into an endpoint,
 * and open makes the socket calls and wraps the result in a StreamListener. Accept then loops
 * until it has a connection or an error to return. Close and Accept meet through closed_, a plain
 * flag without a lock, so both must run on the listener's executor.
 */
#include "lib/server/listener.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/system/error_code.hpp>
#include <fmt/format.h>

#include "lib/net/address.hpp"

namespace qf::server {

const Error ErrListenerClosed = Error::New("use of closed network connection");

namespace {

using Protocol = StreamListener::Protocol;
using boost::system::error_code;

// The accept queue: a reconnect storm waits here while the loops take
// their handshakes a few at a time. Linux caps it at net.core.somaxconn, so
// raising that takes effect without a rebuild.
constexpr int kListenBacklog = 65535;

// Neither flag is set, so a failed step of opening is never reported as temporary, unlike some
// accept failures.
Error sysError(std::string_view network, std::string_view address, std::string_view step, const error_code& ec) {
  return Error::Make<NetError>(fmt::format("listen {} {}: {}: {}", network, address, step, ec.message()), false,
                               false);
}

Error addressError(std::string_view network, std::string_view address, std::string_view why) {
  return Errorf("listen {}: address {}: {}", network, address, why);
}

std::string formatAddr(const Protocol::endpoint& ep) {
  const sockaddr* sa = ep.data();
  if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
    asio::ip::tcp::endpoint t;
    // The generic endpoint holds only raw bytes; copying them into a TCP endpoint gives access to
    // the typed address and port.
    std::memcpy(t.data(), sa, ep.size());
    if (t.address().is_v6()) return fmt::format("[{}]:{}", t.address().to_string(), t.port());
    return fmt::format("{}:{}", t.address().to_string(), t.port());
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    const std::size_t off = offsetof(sockaddr_un, sun_path);
    // An unnamed Unix socket carries the family alone, so there is no path to read.
    if (ep.size() <= off) return std::string();
    std::string_view path(un->sun_path, ep.size() - off);
    // An abstract name starts with a NUL byte and runs for the endpoint's full length, so it is
    // shown with the "@" that listenUnix accepts. A file path instead ends at its first NUL.
    if (!path.empty() && path.front() == '\0') return "@" + std::string(path.substr(1));
    if (const auto nul = path.find('\0'); nul != std::string_view::npos) path = path.substr(0, nul);
    return std::string(path);
  }
  return std::string();
}

// The options come before bind because they decide what bind accepts. On a failure the local
// acceptor closes the socket as it goes out of scope. unlinkPath reaches a listener only after
// every step has succeeded, so a bind refused because the path already exists does not remove that
// file.
Result<StreamListenerPtr> open(std::string_view network, std::string_view address, const Protocol::endpoint& ep,
                               std::optional<bool> v6only, std::string unlinkPath, asio::any_io_executor ex) {
  StreamListener::Acceptor acceptor(ex);
  error_code ec;
  if (acceptor.open(ep.protocol(), ec); ec) return sysError(network, address, "socket", ec);
  const bool tcp = ep.data()->sa_family != AF_UNIX;
  if (tcp) {
    // Lets a restarted server bind while old connections sit in TIME_WAIT;
    // a second listener on the same port is still refused.
    if (acceptor.set_option(asio::socket_base::reuse_address(true), ec); ec)
      return sysError(network, address, "setsockopt", ec);
  }
  if (v6only) {
    if (acceptor.set_option(asio::ip::v6_only(*v6only), ec); ec) return sysError(network, address, "setsockopt", ec);
  }
  if (acceptor.bind(ep, ec); ec) return sysError(network, address, "bind", ec);
  if (acceptor.listen(kListenBacklog, ec); ec)
    return sysError(network, address, "listen", ec);
  const Protocol::endpoint local = acceptor.local_endpoint(ec);
  if (ec) return sysError(network, address, "getsockname", ec);
  return std::make_unique<StreamListener>(std::move(acceptor), formatAddr(local), std::move(unlinkPath));
}

Result<StreamListenerPtr> listenTCP(std::string_view network, std::string_view address, asio::any_io_executor ex) {
  std::string_view why;
  const auto hp = net::SplitHostPort(address, why);
  if (!hp) return addressError(network, address, why);
  const auto port = net::ParsePort(hp->port);
  if (!port) return addressError(network, address, "invalid port");

  const bool want4 = network == "tcp4";
  const bool want6 = network == "tcp6";
  // Left empty for plain "tcp" with a host, in which case open does not touch the socket's
  // IPv6-only option.
  std::optional<bool> v6only;
  if (want6) v6only = true;

  if (hp->host.empty()) {
    if (want4) return open(network, address, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), *port), {}, {}, ex);
    if (want6) return open(network, address, asio::ip::tcp::endpoint(asio::ip::address_v6::any(), *port), true, {}, ex);
    // Plain "tcp" without a host takes both families on one socket when the
    // host has IPv6, as the usual listen does.
    auto dual = open(network, address, asio::ip::tcp::endpoint(asio::ip::address_v6::any(), *port), false, {}, ex);
    // Any failure of the first attempt leads on to IPv4, and then the caller sees only the second
    // attempt's result.
    if (dual) return dual;
    return open(network, address, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), *port), {}, {}, ex);
  }

  const std::string host(hp->host);
  error_code ec;
  asio::ip::address ip = asio::ip::make_address(host, ec);
  if (ec) {
    // A host name: listen on one of its addresses, IPv4 first for "tcp".
    asio::ip::tcp::resolver resolver(ex);
    // This lookup is synchronous and holds up the calling thread until it ends.
    const auto results =
        resolver.resolve(host, std::to_string(*port), asio::ip::tcp::resolver::numeric_service, ec);
    if (ec) return Errorf("listen {}: lookup {}: {}", network, host, ec.message());
    std::optional<asio::ip::address> v4, v6;
    for (const auto& r : results) {
      const auto a = r.endpoint().address();
      if (a.is_v4() && !v4) v4 = a;
      if (a.is_v6() && !v6) v6 = a;
    }
    // "tcp6" needs a v6 address, "tcp4" a v4 one and "tcp" either; passing this test guarantees
    // that the optional dereferenced next is filled.
    if (want6 ? !v6 : (want4 ? !v4 : !v4 && !v6)) return addressError(network, address, "no suitable address found");
    ip = want6 ? *v6 : (v4 ? *v4 : *v6);
  }
  if (ip.is_v6() && ip.to_v6().is_v4_mapped() && want4)
    ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  if ((want4 && !ip.is_v4()) || (want6 && !ip.is_v6())) return addressError(network, address, "no suitable address found");
  return open(network, address, asio::ip::tcp::endpoint(ip, *port), v6only, {}, ex);
}

Result<StreamListenerPtr> listenUnix(std::string_view network, std::string_view path, asio::any_io_executor ex) {
  if (path.empty()) return Errorf("listen {}: missing address", network);
  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  const bool abstract = path.front() == '@';
  // A path may fill sun_path to the last byte, since its length travels with the endpoint and no
  // closing NUL is needed.
  if (path.size() > sizeof(un.sun_path)) return Errorf("listen {} {}: socket path too long", network, path);
  if (!abstract && path.find('\0') != std::string_view::npos)
    return Errorf("listen {} {}: socket path holds a NUL byte", network, path);
  std::memcpy(un.sun_path, path.data(), path.size());
  if (abstract) un.sun_path[0] = '\0';
  // The exact length matters for abstract names, where trailing zero bytes would count as part of
  // the name: "@qf" becomes a NUL and "qf", three bytes. No file exists for such a name, so its
  // unlink path is empty.
  const Protocol::endpoint ep(&un, offsetof(sockaddr_un, sun_path) + path.size(), 0);
  return open(network, path, ep, {}, abstract ? std::string() : std::string(path), ex);
}

// connection_aborted is absent because Accept skips it before asking here.
bool temporaryAcceptError(const error_code& ec) {
  return ec == asio::error::no_descriptors || ec == std::errc::too_many_files_open_in_system ||
         ec == asio::error::no_buffer_space || ec == asio::error::no_memory || ec == asio::error::interrupted ||
         ec == asio::error::try_again || ec == asio::error::would_block || ec == asio::error::connection_reset;
}

}  // namespace

StreamListener::StreamListener(Acceptor acceptor, std::string addr, std::string unlinkPath)
    : acceptor_(std::move(acceptor)), addr_(std::move(addr)), unlinkPath_(std::move(unlinkPath)) {
  error_code ec;
  const int family = acceptor_.local_endpoint(ec).data()->sa_family;
  // Settled once so that Accept sets the TCP-only option on TCP sockets alone; a failed address
  // query leaves it false.
  tcp_ = !ec && (family == AF_INET || family == AF_INET6);
}

StreamListener::~StreamListener() {
  if (!closed_) (void)Close();  // a destructor has nobody to tell
}

asio::awaitable<Result<StreamListener::Socket>> StreamListener::Accept() { return Accept(acceptor_.get_executor()); }

asio::awaitable<Result<StreamListener::Socket>> StreamListener::Accept(asio::any_io_executor ex) {
  for (;;) {
    if (closed_) co_return ErrListenerClosed;
    auto [ec, sock] = co_await acceptor_.async_accept(ex, asio::as_tuple(asio::use_awaitable));
    // Close may have run during the wait. Testing this before ec reports the cancelled accept as a
    // closed listener, and a connection that arrived at the same moment is closed when sock is
    // destroyed.
    if (closed_) co_return ErrListenerClosed;
    // A peer that gave up while queued is nobody's business; take the next.
    if (ec == asio::error::connection_aborted) continue;
    if (ec) {
      co_return Error::Make<NetError>(fmt::format("accept {}: {}", addr_, ec.message()), temporaryAcceptError(ec),
                                      false);
    }
    if (tcp_) {
      // WebSocket frames are small and latency matters more than packet count.
      error_code ignored;
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
    }
    co_return std::move(sock);
  }
}

Error StreamListener::Close() {
  // Returning early also keeps a second call from unlinking a path that another listener may have
  // taken since.
  if (closed_) return ErrListenerClosed;
  // Set before the acceptor is closed, so a pending Accept finds it when it resumes.
  closed_ = true;
  error_code ec;
  acceptor_.close(ec);
  if (!unlinkPath_.empty()) ::unlink(unlinkPath_.c_str());
  return FromErrorCode(ec);
}

// Names are matched exactly, so "TCP" is an unknown network.
Result<StreamListenerPtr> Listen(std::string_view network, std::string_view address, asio::any_io_executor ex) {
  if (network == "tcp" || network == "tcp4" || network == "tcp6") return listenTCP(network, address, std::move(ex));
  if (network == "unix") return listenUnix(network, address, std::move(ex));
  return Errorf("listen {}: unknown network {}", network, network);
}

}  // namespace qf::server
