#include "lib/net/tls-conn.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "lib/asio/long-wait.hpp"
#include "lib/net/deadline.hpp"
#include "lib/net/tcp-conn.hpp"

namespace qf::net {

namespace {
using detail::Direction;
using detail::Passed;
const Error& errTimeout = detail::ErrTimeout;
const Error& errClosed = detail::ErrClosed;
const Error errNoHandshake = Error::Make<NetError>("tls: no handshake yet", false, false);

// One TLS record's worth of plaintext: what one SSL_write turns into one
// record and, at most, one system call.
constexpr std::size_t kRecordSize = 16384;


// What OpenSSL asks for before the call can go on.
enum class want : std::uint8_t { nothing, read, write };
}  // namespace

struct TlsConn::state {
  state(Socket s, SslCtxPtr c, bool srv, std::string name)
      : socket(std::move(s)), rd(&detail::FireRead<state>, this), wr(&detail::FireWrite<state>, this), ctx(std::move(c)),
        serverName(std::move(name)), server(srv) {}
  ~state() {
    if (ssl) SSL_free(ssl);
  }
  Socket socket;
  Direction rd;
  Direction wr;
  SslCtxPtr ctx;  // until the TLS state is made; it keeps its own reference
  SSL* ssl = nullptr;
  std::string serverName;
  bool server;
  bool closed = false;
  bool established = false;
  // A fatal TLS or socket error happened: no close_notify may follow.
  bool broken = false;
  // The last read found no whole record, or took the last bytes OpenSSL
  // had after a socket read that got less than it asked for: the socket is
  // waited for before the next one (see TcpConn).
  bool drained = false;
  bool socketReadShort = false;  // the last read of the socket, by OpenSSL
  bool readable = false;
  // A read must write first (a key update answered), a write must read
  // first: the wait of that side is for the other direction.
  bool readWantsWrite = false;
  bool writeWantsRead = false;
  std::uint8_t peeked = 0;
  std::string localAddr;
  std::string remoteAddr;
  detail::Prefetched prefetched;
};

namespace {

// OpenSSL's reason for the failure, with the certificate check's when
// that was it. The error queue is per thread and shared by every
// connection of the loop: it is left empty.
std::string sslReason(const SSL* ssl) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  std::string r;
  if (const char* s = e ? ERR_reason_error_string(e) : nullptr) {
    r = s;
  } else if (e) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    r = buf;
  } else {
    r = "protocol error";
  }
  if (ERR_GET_REASON(e) == SSL_R_CERTIFICATE_VERIFY_FAILED) {
    r += ": ";
    r += X509_verify_cert_error_string(SSL_get_verify_result(ssl));
  }
  return r;
}

struct outcome {
  want w = want::nothing;
  Error err;
};

// What a failed OpenSSL call (result `r`) means: a wait, the end of the
// stream, or a failure. `sysErr` is errno right after the call.
outcome classify(TlsConn::state& st, int r, int sysErr) {
  switch (SSL_get_error(st.ssl, r)) {
    case SSL_ERROR_WANT_READ: return {want::read, {}};
    case SSL_ERROR_WANT_WRITE: return {want::write, {}};
    case SSL_ERROR_ZERO_RETURN: return {want::nothing, ErrEOF};
    case SSL_ERROR_SYSCALL:
      st.broken = true;
      ERR_clear_error();
      if (sysErr == 0) return {want::nothing, ErrEOF};
      return {want::nothing, FromErrorCode(boost::system::error_code(sysErr, boost::system::system_category()))};
    default:
      st.broken = true;
      return {want::nothing, Error::Make<NetError>("tls: " + sslReason(st.ssl), false, false)};
  }
}

// Waits until the socket can be read (by looking at its next byte, as
// TcpConn does) or written, for the operation of direction `d`.
asio::awaitable<boost::system::error_code> waitSocket(TlsConn::state& st, Direction& d, bool forWrite) {
  if (forWrite) {
    auto [ec] = co_await st.socket.async_wait(TlsConn::Socket::wait_write,
                                              asio::bind_cancellation_slot(d.begin(), asio::as_tuple(asio::use_awaitable)));
    d.end();
    co_return ec;
  }
  auto [ec, n] = co_await st.socket.async_receive(
      asio::buffer(&st.peeked, 1), TlsConn::Socket::message_peek,
      asio::bind_cancellation_slot(d.begin(), asio::as_tuple(asio::use_awaitable)));
  d.end();
  if (ec == asio::error::eof) ec = {};  // the read that follows sees the end
  co_return ec;
}

// Notes whether OpenSSL's last read of the socket got all it asked for.
long onSocketRead(BIO* b, int oper, const char*, std::size_t len, int, long, int ret, std::size_t* processed) {
  if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
    auto* st = reinterpret_cast<TlsConn::state*>(BIO_get_callback_arg(b));
    st->socketReadShort = ret <= 0 || processed == nullptr || *processed < len;
  }
  return ret;
}

Error makeSsl(TlsConn::state& st) {
  ERR_clear_error();
  SSL* ssl = SSL_new(st.ctx.get());
  if (!ssl) return Error::Make<NetError>("tls: " + sslReason(nullptr), false, false);
  st.ssl = ssl;
  st.ctx.reset();
  boost::system::error_code ec;
  st.socket.non_blocking(true, ec);
  if (ec) return FromErrorCode(ec);
  if (SSL_set_fd(ssl, st.socket.native_handle()) != 1)
    return Error::Make<NetError>("tls: " + sslReason(ssl), false, false);
  BIO* rbio = SSL_get_rbio(ssl);
  BIO_set_callback_ex(rbio, onSocketRead);
  BIO_set_callback_arg(rbio, reinterpret_cast<char*>(&st));
  if (st.server) {
    SSL_set_accept_state(ssl);
    return {};
  }
  SSL_set_connect_state(ssl);
  if (!st.serverName.empty()) {
    boost::system::error_code notIP;
    asio::ip::make_address(st.serverName, notIP);
    // SNI carries host names only; a certificate for an address holds it
    // as an IP entry.
    if (notIP) SSL_set_tlsext_host_name(ssl, st.serverName.c_str());
    if (SSL_get_verify_mode(ssl) != SSL_VERIFY_NONE) {
      X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
      const int ok = notIP ? X509_VERIFY_PARAM_set1_host(param, st.serverName.c_str(), 0)
                           : X509_VERIFY_PARAM_set1_ip_asc(param, st.serverName.c_str());
      if (ok != 1) return Error::Make<NetError>("tls: " + sslReason(ssl), false, false);
    }
  }
  return {};
}

// One SSL_read into `buf`: the byte count, or 0 with the wait or the
// failure noted.
std::size_t readNow(TlsConn::state& st, asio::mutable_buffer buf, Error& err) {
  st.readable = false;
  ERR_clear_error();
  errno = 0;
  std::size_t n = 0;
  const int r = SSL_read_ex(st.ssl, buf.data(), buf.size(), &n);
  if (r == 1) {
    st.readWantsWrite = false;
    // Saves the read that would only find the socket empty.
    st.drained = st.socketReadShort && !SSL_has_pending(st.ssl);
    return n;
  }
  const outcome o = classify(st, r, errno);
  st.readWantsWrite = o.w == want::write;
  if (o.w == want::read) st.drained = true;
  if (o.err) err = o.err;
  return 0;
}

// The bytes of `bufs` from `skip` on, up to one record: the caller's own
// memory when its next buffer holds a whole record, else gathered into
// `scratch`. The same bytes give the same stretch, which is what a write
// retried after OpenSSL asked to wait must present again.
asio::const_buffer nextRecord(std::span<const asio::const_buffer> bufs, std::size_t skip, char* scratch) {
  std::size_t i = 0;
  while (i < bufs.size() && skip >= bufs[i].size()) skip -= bufs[i++].size();
  if (i == bufs.size()) return {};
  asio::const_buffer first = bufs[i] + skip;
  if (first.size() >= kRecordSize) return asio::const_buffer(first.data(), kRecordSize);
  std::size_t n = 0;
  for (asio::const_buffer b = first; n < kRecordSize;) {
    const std::size_t k = std::min(b.size(), kRecordSize - n);
    std::memcpy(scratch + n, b.data(), k);
    n += k;
    if (++i == bufs.size()) break;
    b = bufs[i];
  }
  return asio::const_buffer(scratch, n);
}

// Writes what the socket takes now; the byte count, with the wait or the
// failure noted.
std::size_t writeNow(TlsConn::state& st, std::span<const asio::const_buffer> bufs, std::size_t skip, Error& err,
                     bool& wantsWrite) {
  thread_local std::array<char, kRecordSize> scratch;
  std::size_t done = 0;
  wantsWrite = false;
  for (;;) {
    const asio::const_buffer rec = nextRecord(bufs, skip + done, scratch.data());
    if (rec.size() == 0) return done;
    ERR_clear_error();
    errno = 0;
    std::size_t n = 0;
    const int r = SSL_write_ex(st.ssl, rec.data(), rec.size(), &n);
    if (r == 1) {
      st.writeWantsRead = false;
      done += n;
      continue;
    }
    const outcome o = classify(st, r, errno);
    st.writeWantsRead = o.w == want::read;
    wantsWrite = o.w == want::write;
    if (o.err) err = o.err == ErrEOF ? Error::Make<NetError>("tls: closed by the peer", false, false) : o.err;
    return done;
  }
}

std::size_t total(std::span<const asio::const_buffer> bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) n += b.size();
  return n;
}

bool readableNow(TlsConn::state& st, Error& out) {
  if (st.closed) {
    out = errClosed;
    return true;
  }
  if (st.prefetched.Has() || st.readable) return true;
  if (Passed(st.rd.deadline)) {
    out = errTimeout;
    return true;
  }
  if (!st.established) {
    out = errNoHandshake;
    return true;
  }
  if (st.readWantsWrite) return false;
  if (SSL_pending(st.ssl) > 0) return true;
  if (st.drained) return false;
  if (SSL_has_pending(st.ssl)) return true;
  std::uint8_t b;
  boost::system::error_code ec;
  st.socket.receive(asio::buffer(&b, 1), TlsConn::Socket::message_peek, ec);
  return ec != asio::error::would_block && ec != asio::error::try_again;
}

Error readableOutcome(TlsConn::state& st, boost::system::error_code ec) {
  if (ec) return detail::OpError(st, st.rd, ec);
  st.drained = false;
  st.readable = true;
  return Error{};
}

}  // namespace

TlsConn::TlsConn(Socket socket, SslCtxPtr ctx, bool server, std::string serverName)
    : st_(std::make_shared<state>(std::move(socket), std::move(ctx), server, std::move(serverName))) {
  boost::system::error_code ec;
  auto local = st_->socket.local_endpoint(ec);
  if (!ec) st_->localAddr = EndpointString(local);
  auto remote = st_->socket.remote_endpoint(ec);
  if (!ec) st_->remoteAddr = EndpointString(remote);
}

TlsConn::~TlsConn() {
  boost::system::error_code ec;
  st_->socket.close(ec);
}

asio::awaitable<Error> TlsConn::Handshake() {
  auto st = st_;
  if (st->closed) co_return errClosed;
  if (st->established) co_return Error{};
  if (!st->ssl && st->server) {
    if (Passed(st->rd.deadline)) co_return errTimeout;
    if (auto ec = co_await waitSocket(*st, st->rd, false)) co_return detail::OpError(*st, st->rd, ec);
    if (st->closed) co_return errClosed;
  }
  if (!st->ssl) {
    if (Error e = makeSsl(*st)) {
      st->broken = true;
      co_return e;
    }
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(st->ssl);
    if (r == 1) {
      st->established = true;
      co_return Error{};
    }
    const outcome o = classify(*st, r, errno);
    if (o.err) {
      st->broken = true;
      co_return o.err == ErrEOF ? Error::Make<NetError>("tls: handshake: EOF", false, false) : o.err;
    }
    Direction& d = o.w == want::write ? st->wr : st->rd;
    if (Passed(d.deadline)) co_return errTimeout;
    if (auto ec = co_await waitSocket(*st, d, o.w == want::write)) co_return detail::OpError(*st, d, ec);
    if (st->closed) co_return errClosed;
  }
}

void TlsConn::Unread(std::string bytes) {
  st_->prefetched.Set(std::move(bytes));
}

std::string TlsConn::Protocol() const {
  if (!st_->ssl) return {};
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(st_->ssl, &p, &n);
  return std::string(reinterpret_cast<const char*>(p), n);
}

asio::awaitable<Result<std::size_t>> TlsConn::ReadSome(asio::mutable_buffer buf) {
  auto st = st_;
  for (;;) {
    if (st->closed) co_return errClosed;
    if (st->prefetched.Has()) {
      co_return st->prefetched.Take(buf);
    }
    if (Passed(st->rd.deadline)) co_return errTimeout;
    if (!st->established) co_return errNoHandshake;
    if (buf.size() == 0) co_return std::size_t{0};
    Error err;
    const std::size_t n = readNow(*st, buf, err);
    if (err) co_return err;
    if (n > 0) co_return n;
    if (auto ec = co_await waitSocket(*st, st->rd, st->readWantsWrite)) co_return detail::OpError(*st, st->rd, ec);
    st->drained = false;
  }
}

std::size_t TlsConn::TryRead(asio::mutable_buffer buf, Error& err) {
  state& st = *st_;
  if (st.closed) {
    err = errClosed;
    return 0;
  }
  if (st.prefetched.Has() || st.rd.pending || buf.size() == 0 || st.drained || !st.established || st.readWantsWrite)
    return 0;
  if (Passed(st.rd.deadline)) {
    err = errTimeout;
    return 0;
  }
  return readNow(st, buf, err);
}

asio::awaitable<Error> TlsConn::WaitReadable() {
  auto st = st_;
  if (Error now; readableNow(*st, now)) co_return now;
  co_return readableOutcome(*st, co_await waitSocket(*st, st->rd, st->readWantsWrite));
}

void TlsConn::WhenReadable(ReadableListener& l) {
  auto st = st_;
  if (Error now; readableNow(*st, now)) {
    asio::post(st->socket.get_executor(), [&l, e = std::move(now)]() mutable { l.OnReadable(std::move(e)); });
    return;
  }
  auto slot = st->rd.begin();
  if (st->readWantsWrite) {
    st->socket.async_wait(Socket::wait_write,
                          asio::bind_cancellation_slot(slot, LongWait([st, &l](const boost::system::error_code& ec) {
                            st->rd.end();
                            l.OnReadable(readableOutcome(*st, ec));
                          })));
    return;
  }
  st->socket.async_receive(
      asio::buffer(&st->peeked, 1), Socket::message_peek,
      asio::bind_cancellation_slot(slot, LongWait([st, &l](boost::system::error_code ec, std::size_t) {
        st->rd.end();
        if (ec == asio::error::eof) ec = {};
        l.OnReadable(readableOutcome(*st, ec));
      })));
}

asio::awaitable<Error> TlsConn::Write(std::span<const asio::const_buffer> bufs) {
  auto st = st_;
  const std::size_t n = total(bufs);
  std::size_t done = 0;
  for (;;) {
    if (st->closed) co_return errClosed;
    if (Passed(st->wr.deadline)) co_return errTimeout;
    if (!st->established) co_return errNoHandshake;
    Error err;
    bool wantsWrite = false;
    done += writeNow(*st, bufs, done, err, wantsWrite);
    if (err) co_return err;
    if (done == n) co_return Error{};
    if (auto ec = co_await waitSocket(*st, st->wr, !st->writeWantsRead)) co_return detail::OpError(*st, st->wr, ec);
  }
}

std::size_t TlsConn::TryWrite(std::span<const asio::const_buffer> bufs, Error& err) {
  state& st = *st_;
  if (st.closed) {
    err = errClosed;
    return 0;
  }
  // Bytes must stay in order behind a write that is still waiting.
  if (st.wr.pending || !st.established || st.writeWantsRead) return 0;
  if (Passed(st.wr.deadline)) {
    err = errTimeout;
    return 0;
  }
  bool wantsWrite = false;
  return writeNow(st, bufs, 0, err, wantsWrite);
}

void TlsConn::SetReadDeadline(Deadline t) {
  detail::SetReadDeadline(*st_, t);
}

void TlsConn::SetWriteDeadline(Deadline t) {
  detail::SetWriteDeadline(*st_, t);
}

Error TlsConn::Close() {
  state& st = *st_;
  if (st.closed) return errClosed;
  st.closed = true;
  st.rd.entry.Cancel();
  st.wr.entry.Cancel();
  if (st.established && !st.broken) {
    // One try: a peer that reads no more does not get to hold the close.
    ERR_clear_error();
    SSL_shutdown(st.ssl);
    ERR_clear_error();
  }
  boost::system::error_code ec;
  st.socket.shutdown(Socket::shutdown_both, ec);
  st.socket.close(ec);
  return FromErrorCode(ec);
}

std::string TlsConn::LocalAddr() const { return st_->localAddr; }
std::string TlsConn::RemoteAddr() const { return st_->remoteAddr; }

asio::any_io_executor TlsConn::get_executor() { return st_->socket.get_executor(); }

std::unique_ptr<TlsConn> NewTlsServerConn(TlsConn::Socket socket, SslCtxPtr ctx) {
  return std::make_unique<TlsConn>(std::move(socket), std::move(ctx), true);
}

std::unique_ptr<TlsConn> NewTlsClientConn(TlsConn::Socket socket, SslCtxPtr ctx, std::string serverName) {
  return std::make_unique<TlsConn>(std::move(socket), std::move(ctx), false, std::move(serverName));
}

}  // namespace qf::net
