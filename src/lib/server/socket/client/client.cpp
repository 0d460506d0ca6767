/*
 * Turns a WebSocket URL into a dial target, connects to it and runs the opening handshake, over
 * plain TCP or inside TLS. Dial keeps the socket and a timer in shared state, connects, then
 * passes the socket to Upgrade, which runs the HTTP exchange and wraps the result as a client
 * connection. Bytes read past the answer's header travel along as `early` and go into the
 * connection before it is handed out. A timeout reaches a plain socket through the timer that
 * closes it, and a TLS connection through its own deadlines.
 */
#include "lib/server/socket/client/client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "lib/net/conn-stream.hpp"
#include "lib/net/tcp-conn.hpp"
#include "lib/net/tls-conn.hpp"
#include "lib/server/socket/client/handshake.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::server::socket::client {

namespace {

using generic_stream = asio::generic::stream_protocol;
using Conn = std::shared_ptr<SocketConn>;
// Makes asio hand back the error code as a value in a tuple, so failures are handled by the checks
// after each co_await and not by exceptions.
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

Result<Conn> fail(Error err) { return Result<Conn>(boost::system::in_place_error, std::move(err)); }

}  // namespace

Result<Target> ResolveURL(std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return Errorf("invalid URL {}: {}", util::encoding::Quote(url), u.error().message());
  if (u->scheme() != "ws" && u->scheme() != "wss")
    return Errorf("URL {}: only ws:// and wss:// are spoken", util::encoding::Quote(url));
  Target t;
  t.tls = u->scheme() == "wss";
  const std::string host(u->host_address());
  t.host = host;
  // A port in the URL wins over the scheme's default. For a wss URL with host h, path /a and query
  // b=1, this gives port 443, hostPort "h" and target "/a?b=1"; hostPort carries a port only if
  // the URL wrote one.
  const std::uint16_t port = u->has_port() ? u->port_number() : (t.tls ? 443 : 80);
  t.hostPort = std::string(u->encoded_host_and_port());
  t.target = u->encoded_path().empty() ? "/" : std::string(u->encoded_path());
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  // An error here only means that the host is no literal address, so it is looked up by name. The
  // resolve call is synchronous, which is why the local io_context is never run.
  if (ec) {
    asio::io_context io;
    asio::ip::tcp::resolver r(io);
    auto res = r.resolve(host, std::to_string(port), ec);
    if (ec || res.empty()) return Errorf("cannot resolve {}: {}", util::encoding::Quote(host), ec.message());
    // IPv4 first: the load generator's source addresses are IPv4.
    addr = res.begin()->endpoint().address();
    for (const auto& e : res)
      if (e.endpoint().address().is_v4()) {
        addr = e.endpoint().address();
        break;
      }
  }
  t.endpoint = asio::ip::tcp::endpoint(addr, port);
  return t;
}

namespace {

// What a successful exchange yields.
struct upgraded {
  bool compression = false;
  std::string early;  // what the server sent behind its answer: the first frames' bytes
};

// The HTTP exchange of the opening handshake over any stream.
template <class Stream>
asio::awaitable<Result<upgraded>> exchange(Stream& stream, const Target& target, bool compression) {
  const std::string key = NewClientKey();
  auto req = BuildUpgradeRequest(target.hostPort, target.target, key, compression);
  auto [wec, wn] = co_await boost::beast::http::async_write(stream, req, as_tuple);
  if (wec) co_return Errorf("handshake: {}", wec.message());
  boost::beast::flat_buffer buf;
  boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
  auto [rec, rn] = co_await boost::beast::http::async_read_header(stream, buf, parser, as_tuple);
  if (rec) co_return Errorf("handshake: {}", rec.message());
  auto agreed = CheckUpgradeResponse(parser.get().base(), key, compression);
  if (!agreed) co_return agreed.error();
  // The header read may take more from the stream than the header itself. What is left in `buf` is
  // already gone from the stream, so it must go along or the first frames would lose bytes.
  co_return upgraded{*agreed, boost::beast::buffers_to_string(buf.data())};
}

// The compression hooks are installed in both directions or not at all, following what the server
// agreed to and not what was offered.
Conn clientConn(std::unique_ptr<net::NetConn> raw, bool compression) {
  auto c = NewConn(std::move(raw), false, 4096, 4096);
  if (compression) {
    c->SetNewCompressionWriter(CompressNoContextTakeover);
    c->SetNewDecompressionReader(DecompressNoContextTakeover);
    c->EnableWriteCompression(true);
  }
  return c;
}

}  // namespace

asio::awaitable<Result<Conn>> Upgrade(generic_stream::socket& socket, const Target& target, bool compression,
                                      net::SslCtxPtr tls, net::Deadline deadline) {
  // The presence of `tls` picks the path; target.tls is not consulted here. On the plain path the
  // socket is moved only after the exchange succeeded, so after a failure the caller still has it.
  if (!tls) {
    auto up = co_await exchange(socket, target, compression);
    if (!up) co_return fail(up.error());
    co_return clientConn(std::make_unique<net::TcpConn>(std::move(socket), std::move(up->early)), up->compression);
  }
  // From here the connection owns the socket, and closing the caller's socket object no longer
  // reaches it. The deadlines therefore have to be set before the first TLS step.
  auto conn = net::NewTlsClientConn(std::move(socket), std::move(tls), target.host);
  conn->SetReadDeadline(deadline);
  conn->SetWriteDeadline(deadline);
  if (Error e = co_await conn->Handshake()) co_return fail(Errorf("tls handshake: {}", e));
  net::ConnStream stream(*conn);
  auto up = co_await exchange(stream, target, compression);
  if (!up) co_return fail(up.error());
  // The deadlines were meant for the handshake only; left in place they would cut off later reads
  // and writes.
  conn->SetReadDeadline(net::kNoDeadline);
  conn->SetWriteDeadline(net::kNoDeadline);
  conn->Unread(std::move(up->early));
  co_return clientConn(std::move(conn), up->compression);
}

asio::awaitable<Result<Conn>> Dial(const Target& target, bool compression, std::chrono::nanoseconds timeout,
                                   net::SslCtxPtr tls) {
  if (target.tls && !tls) co_return fail(Errorf("wss:// needs a TLS context"));
  // Taken before connecting, so the time spent on the connect counts against the TLS steps too.
  const net::Deadline deadline = net::Clock::now() + timeout;
  // The socket and the timer outlive this frame when the timer fires late.
  struct state {
    explicit state(asio::any_io_executor ex) : socket(ex), timer(ex) {}
    generic_stream::socket socket;
    asio::steady_timer timer;
    bool timedOut = false;
  };
  auto st = std::make_shared<state>(co_await asio::this_coro::executor);
  const generic_stream::endpoint ep(target.endpoint);
  boost::system::error_code ec;
  st->socket.open(generic_stream(ep.protocol().family(), IPPROTO_TCP), ec);
  if (ec) co_return fail(Errorf("socket: {}", ec.message()));
  st->timer.expires_after(timeout);
  // The handler holds only a weak pointer: once Dial has ended and released the state, lock()
  // yields null and nothing is touched.
  st->timer.async_wait([weak = std::weak_ptr<state>(st)](const boost::system::error_code& e) {
    auto s = weak.lock();
    if (e || !s) return;
    // Set before the close, so that the flag is already there when the aborted operation resumes
    // Dial and it picks the error text.
    s->timedOut = true;
    boost::system::error_code ignored;
    s->socket.close(ignored);
  });
  auto [cec] = co_await st->socket.async_connect(ep, as_tuple);
  if (cec) {
    st->timer.cancel();
    co_return fail(st->timedOut ? Errorf("connect: timeout") : Errorf("connect: {}", cec.message()));
  }
  st->socket.set_option(asio::ip::tcp::no_delay(true), ec);
  // Named: a temporary inside a co_await expression is destroyed twice by this compiler.
  net::SslCtxPtr ctx = target.tls ? std::move(tls) : nullptr;
  auto c = co_await Upgrade(st->socket, target, compression, std::move(ctx), deadline);
  st->timer.cancel();
  // Only a failure is renamed to a timeout; a connection that was completed is returned even if
  // the timer fired meanwhile.
  if (!c && st->timedOut) co_return fail(Errorf("handshake: timeout"));
  co_return c;
}

}  // namespace qf::server::socket::client
