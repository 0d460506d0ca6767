#include "lib/net/tcp-conn.hpp"

#include <sys/un.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "lib/asio/long-wait.hpp"
#include "lib/net/deadline.hpp"

namespace qf::net {

namespace {
using detail::Direction;
using detail::Passed;
const Error& errTimeout = detail::ErrTimeout;
const Error& errClosed = detail::ErrClosed;

}  // namespace

struct TcpConn::state {
  explicit state(Socket s) : socket(std::move(s)), rd(&detail::FireRead<state>, this), wr(&detail::FireWrite<state>, this) {}
  Socket socket;
  Direction rd;
  Direction wr;
  bool closed = false;
  bool nonBlocking = false;
  // The last non-waiting read found nothing, or less than it asked for:
  // the stream is taken to be empty until a wait says otherwise, so that
  // the reader goes back to its wait without one more read to find out.
  bool drained = false;
  // A wait found the stream readable and nothing has read since.
  bool readable = false;
  std::uint8_t peeked = 0;  // where a readability wait looks at the next byte
  std::string localAddr;
  std::string remoteAddr;
  detail::Prefetched prefetched;
};

TcpConn::TcpConn(Socket socket, std::string prefetched) : st_(std::make_shared<state>(std::move(socket))) {
  st_->prefetched.Set(std::move(prefetched));
  // Kept from the start: a closed socket no longer knows its addresses.
  boost::system::error_code ec;
  auto local = st_->socket.local_endpoint(ec);
  if (!ec) st_->localAddr = EndpointString(local);
  auto remote = st_->socket.remote_endpoint(ec);
  if (!ec) st_->remoteAddr = EndpointString(remote);
}

TcpConn::~TcpConn() {
  boost::system::error_code ec;
  st_->socket.close(ec);
}

TcpConn::Socket& TcpConn::socket() { return st_->socket; }

asio::awaitable<Result<std::size_t>> TcpConn::ReadSome(asio::mutable_buffer buf) {
  auto st = st_;
  if (st->closed) co_return errClosed;
  if (st->prefetched.Has()) {
    co_return st->prefetched.Take(buf);
  }
  Direction& d = st->rd;
  if (Passed(d.deadline)) co_return errTimeout;
  auto [ec, n] = co_await st->socket.async_read_some(
      buf, asio::bind_cancellation_slot(d.begin(), asio::as_tuple(asio::use_awaitable)));
  d.end();
  if (ec) co_return detail::OpError(*st, d, ec);
  st->drained = false;
  st->readable = false;
  co_return n;
}

namespace {
bool setNonBlocking(TcpConn::state& st) {
  if (st.nonBlocking) return true;
  boost::system::error_code ec;
  st.socket.non_blocking(true, ec);
  if (ec) return false;
  st.nonBlocking = true;
  return true;
}
}  // namespace

std::size_t TcpConn::TryRead(asio::mutable_buffer buf, Error& err) {
  state& st = *st_;
  if (st.closed) {
    err = errClosed;
    return 0;
  }
  if (st.prefetched.Has() || st.rd.pending || buf.size() == 0 || st.drained) return 0;
  if (Passed(st.rd.deadline)) {
    err = errTimeout;
    return 0;
  }
  if (!setNonBlocking(st)) return 0;
  boost::system::error_code ec;
  const std::size_t n = st.socket.read_some(buf, ec);
  st.readable = false;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    st.drained = true;
    return 0;
  }
  if (ec) err = FromErrorCode(ec);
  st.drained = !ec && n < buf.size();
  return n;
}

namespace {
// Whether a wait for readability can end before it starts: the connection
// is closed, prefetched bytes are there, the deadline has passed, a wait
// already found bytes, or (unless the last read drained the stream) a look
// without consuming finds some. `out` is the wait's outcome.
bool readableNow(TcpConn::state& st, Error& out) {
  if (st.closed) {
    out = errClosed;
    return true;
  }
  if (st.prefetched.Has() || st.readable) return true;
  if (Passed(st.rd.deadline)) {
    out = errTimeout;
    return true;
  }
  if (!st.drained && setNonBlocking(st)) {
    std::uint8_t b;
    boost::system::error_code ec;
    st.socket.receive(asio::buffer(&b, 1), TcpConn::Socket::message_peek, ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) return true;
  }
  return false;
}

// Waits by looking at the next byte, which stays in the stream: unlike a
// plain wait for readability, starting it costs no change of the socket's
// registration, and it looks once before it waits.
template <class Token>
auto waitReadable(TcpConn::state& st, Token&& token) {
  return st.socket.async_receive(asio::buffer(&st.peeked, 1), TcpConn::Socket::message_peek,
                                 asio::bind_cancellation_slot(st.rd.begin(), std::forward<Token>(token)));
}

// The outcome of that wait. The end of the stream counts as readable: the
// read that follows reports it.
Error readableOutcome(TcpConn::state& st, boost::system::error_code ec) {
  st.rd.end();
  if (ec == asio::error::eof) ec = {};
  if (ec) return detail::OpError(st, st.rd, ec);
  st.drained = false;
  st.readable = true;
  return Error{};
}
}  // namespace

asio::awaitable<Error> TcpConn::WaitReadable() {
  auto st = st_;
  if (Error now; readableNow(*st, now)) co_return now;
  auto [ec, n] = co_await waitReadable(*st, asio::as_tuple(asio::use_awaitable));
  co_return readableOutcome(*st, ec);
}

void TcpConn::WhenReadable(ReadableListener& l) {
  auto st = st_;
  if (Error now; readableNow(*st, now)) {
    asio::post(st->socket.get_executor(), [&l, e = std::move(now)]() mutable { l.OnReadable(std::move(e)); });
    return;
  }
  waitReadable(*st, LongWait([st, &l](const boost::system::error_code& ec, std::size_t) {
    l.OnReadable(readableOutcome(*st, ec));
  }));
}

// No readiness check here: the read that follows is the check, and when it
// finds nothing the wait costs what it would have cost anyway. The look
// comes two steps on: the first lands behind the handlers already queued,
// the second behind those the loop's next poll brings, by which time a busy
// peer has mostly answered what this connection last sent.
void TcpConn::WhenReadableSoon(ReadableListener& l) {
  auto st = st_;
  auto ex = st->socket.get_executor();
  asio::post(ex, [ex, st = std::move(st), &l]() mutable {
    asio::post(ex, [st = std::move(st), &l] {
      st->drained = false;
      l.OnReadable(Error{});
    });
  });
}

asio::awaitable<Error> TcpConn::Write(std::span<const asio::const_buffer> bufs) {
  auto st = st_;
  if (st->closed) co_return errClosed;
  Direction& d = st->wr;
  if (Passed(d.deadline)) co_return errTimeout;
  auto [ec, n] = co_await asio::async_write(
      st->socket, bufs, asio::bind_cancellation_slot(d.begin(), asio::as_tuple(asio::use_awaitable)));
  d.end();
  if (ec) co_return detail::OpError(*st, d, ec);
  co_return Error{};
}

std::size_t TcpConn::TryWrite(std::span<const asio::const_buffer> bufs, Error& err) {
  state& st = *st_;
  if (st.closed) {
    err = errClosed;
    return 0;
  }
  // Bytes must stay in order behind a write that is still waiting.
  if (st.wr.pending) return 0;
  if (Passed(st.wr.deadline)) {
    err = errTimeout;
    return 0;
  }
  if (!setNonBlocking(st)) return 0;
  boost::system::error_code ec;
  const std::size_t n = st.socket.write_some(bufs, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return 0;
  if (ec) {
    err = FromErrorCode(ec);
    return 0;
  }
  return n;
}

void TcpConn::SetReadDeadline(Deadline t) {
  detail::SetReadDeadline(*st_, t);
}

void TcpConn::SetWriteDeadline(Deadline t) {
  detail::SetWriteDeadline(*st_, t);
}

Error TcpConn::Close() {
  if (st_->closed) return errClosed;
  st_->closed = true;
  st_->rd.entry.Cancel();
  st_->wr.entry.Cancel();
  boost::system::error_code ec;
  st_->socket.shutdown(Socket::shutdown_both, ec);
  st_->socket.close(ec);
  return FromErrorCode(ec);
}

std::string EndpointString(const asio::generic::stream_protocol::endpoint& ep) {
  const sockaddr* sa = ep.data();
  if (sa->sa_family == AF_INET || sa->sa_family == AF_INET6) {
    asio::ip::tcp::endpoint tep;
    // The IP endpoint holds at most a sockaddr_in6.
    const std::size_t n = std::min<std::size_t>(ep.size(), tep.capacity());
    std::memcpy(tep.data(), sa, n);
    tep.resize(n);
    const auto addr = tep.address();
    if (addr.is_v6()) return fmt::format("[{}]:{}", addr.to_string(), tep.port());
    return fmt::format("{}:{}", addr.to_string(), tep.port());
  }
  if (sa->sa_family == AF_UNIX) {
    const auto* un = reinterpret_cast<const sockaddr_un*>(sa);
    const std::size_t off = offsetof(sockaddr_un, sun_path);
    if (ep.size() <= off) return "@";
    std::string path(un->sun_path, ep.size() - off);
    while (!path.empty() && path.back() == '\0') path.pop_back();
    return path.empty() ? "@" : path;
  }
  return "unknown";
}

std::string TcpConn::LocalAddr() const { return st_->localAddr; }
std::string TcpConn::RemoteAddr() const { return st_->remoteAddr; }

asio::any_io_executor TcpConn::get_executor() { return st_->socket.get_executor(); }

std::unique_ptr<TcpConn> NewTcpConn(TcpConn::Socket socket, std::string prefetched) {
  return std::make_unique<TcpConn>(std::move(socket), std::move(prefetched));
}

}  // namespace qf::net
