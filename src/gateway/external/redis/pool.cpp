/*
 * Lends connections to one Redis server and keeps some of those given back. Borrow runs borrowHere
 * on the chosen executor: it waits for a slot, then takes an idle descriptor that is not too old,
 * or else dials, authenticates and, under TLS, waits for a first reply. Conn::Close ends the loan
 * through giveBack, which detaches the socket from its loop and frees the slot. The mutex guards
 * the idle list, the borrowed count and the closed flag; it is not held across a wait or while a
 * descriptor is closed.
 */
#include "gateway/external/redis/pool.hpp"

#include <sys/un.h>
#include <unistd.h>

#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "gateway/external/redis/tls.hpp"
#include "lib/net/address.hpp"

namespace qf::gateway::external::redis {

const Error ErrPoolClosed = Error::New("Redis: connection pool closed");

namespace {

using Clock = std::chrono::steady_clock;
using boost::system::error_code;
using generic = asio::generic::stream_protocol;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// A limit of zero switches the check off. The comparison is strict: with a limit of 10 ns, an age
// of 10 ns still passes and 11 ns does not.
bool expired(Clock::time_point since, std::chrono::nanoseconds limit, Clock::time_point now) {
  return limit.count() > 0 && now - since > limit;
}

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

Result<std::vector<generic::endpoint>> unixTarget(const std::string& network, const std::string& path) {
  // The path needs room for its terminating NUL: where sun_path has 108 bytes, as on Linux, the
  // longest one accepted has 107.
  if (path.empty() || path.size() >= sizeof(sockaddr_un::sun_path))
    return Errorf("dial {} {}: invalid socket path", network, path);
  return std::vector<generic::endpoint>{generic::endpoint(asio::local::stream_protocol::endpoint(path))};
}

asio::awaitable<Result<std::vector<generic::endpoint>>> tcpTargets(asio::any_io_executor ex, const std::string& network,
                                                                   const std::string& address) {
  std::string_view why;
  const auto hp = net::SplitHostPort(address, why);
  if (!hp) co_return Errorf("dial {} {}: {}", network, address, why);
  const auto port = net::ParsePort(hp->port);
  if (!port) co_return Errorf("dial {} {}: invalid port", network, address);
  const std::string host = hp->host.empty() ? std::string("localhost") : std::string(hp->host);
  asio::ip::tcp::resolver resolver(ex);
  auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(*port),
                                                       asio::ip::tcp::resolver::numeric_service, asTuple);
  if (ec) co_return Errorf("dial {} {}: lookup {}: {}", network, address, host, ec.message());
  std::vector<generic::endpoint> out;
  for (const auto& r : results) {
    const auto a = r.endpoint().address();
    // "tcp" keeps both address families. With "tcp4", a host that resolves only to IPv6 addresses
    // ends in the error below.
    if ((network == "tcp4" && !a.is_v4()) || (network == "tcp6" && !a.is_v6())) continue;
    out.emplace_back(r.endpoint());
  }
  if (out.empty()) co_return Errorf("dial {} {}: no suitable address found", network, address);
  co_return out;
}

// AUTH before anything else is sent: a server that asks for it refuses
// every other command until then.
asio::awaitable<Error> authenticate(Conn& c, const DialOptions& dial) {
  if (dial.Password.empty()) co_return Error{};
  std::vector<std::string> cmd{"AUTH"};
  if (!dial.Username.empty()) cmd.push_back(dial.Username);
  cmd.push_back(dial.Password);
  auto reply = co_await c.Do(std::move(cmd));
  if (!reply) co_return reply.error();
  if (reply->kind == Reply::Kind::Error) co_return Error::Make<SetUpError>("Redis: AUTH failed: " + reply->str);
  co_return Error{};
}

// Under TLS 1.3 the server judges the gateway's certificate after the
// client's part of the handshake is over, and tells its verdict with the
// first reply: a connection is lent once one reply has come (AUTH's, or
// else a PING's). A refused subscriber connection would otherwise be lost
// and restored again and again.
asio::awaitable<Error> acceptedOverTLS(Conn& c, const DialOptions& dial, const std::string& address, Error authErr) {
  // Any reply to the PING will do, an error reply too, since its arrival is what counts. A
  // connection lost during AUTH or PING becomes a SetUpError; a refused AUTH already is one and
  // passes unchanged.
  Error err = std::move(authErr);
  if (!err && dial.Password.empty()) {
    std::vector<std::string> cmd{"PING"};
    auto reply = co_await c.Do(std::move(cmd));
    if (!reply) err = reply.error();
  }
  if (!err || err.Is<SetUpError>()) co_return err;
  co_return Error::Make<SetUpError>(fmt::format("Redis: TLS with {}: {}", address, err));
}

}  // namespace

asio::awaitable<Result<Stream::Socket>> Dial(asio::any_io_executor ex, std::string network, std::string address) {
  const bool tcp = network == "tcp" || network == "tcp4" || network == "tcp6";
  if (!tcp && network != "unix") co_return Errorf("dial {}: unknown network {}", network, network);
  Result<std::vector<generic::endpoint>> targets = std::vector<generic::endpoint>{};
  if (tcp) {
    targets = co_await tcpTargets(ex, network, address);
  } else {
    targets = unixTarget(network, address);
  }
  if (!targets) co_return targets.error();
  // Only the last attempt's error is reported. The timeout applies to each address, so three
  // silent ones take about 15 seconds in all.
  error_code last;
  for (const auto& ep : *targets) {
    net::TcpConn::Socket s(ex);
    // A host that is gone (a failed-over node whose machine went with it)
    // may drop the SYN without a word: the attempt is given up, and the
    // caller's back-off tries again, instead of waiting out the kernel.
    asio::steady_timer timer(ex, kConnectTimeout);
    auto [order, ec, timerErr] =
        co_await asio::experimental::make_parallel_group(s.async_connect(ep, asio::deferred),
                                                         timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // Index 1 is the timer: it finished first and the connect was cancelled. The connect's own
    // code would then only tell of the cancellation, so a timeout is put in its place.
    if (order[0] == 1) ec = asio::error::timed_out;
    if (ec) {
      last = ec;
      continue;
    }
    // Commands are small and each waits for its reply.
    if (tcp) s.set_option(asio::ip::tcp::no_delay(true), ec);
    co_return s;
  }
  co_return Errorf("dial {} {}: connect: {}", network, address, last.message());
}

Pool::Pool(std::string network, std::string address, PoolOptions options, DialOptions dial)
    : network_(std::move(network)),
      address_(std::move(address)),
      options_(options),
      dial_(std::move(dial)),
      slots_(options.MaxActive) {}

std::shared_ptr<Pool> Pool::New(std::string network, std::string address, PoolOptions options, DialOptions dial) {
  // The constructor is private, which rules out make_shared. The pool must be owned by a
  // shared_ptr, because Borrow calls shared_from_this.
  return std::shared_ptr<Pool>(new Pool(std::move(network), std::move(address), options, std::move(dial)));
}

Pool::~Pool() { (void)Close(); }  // a destructor has nobody to tell

asio::awaitable<std::shared_ptr<Conn>> Pool::Borrow() { co_return co_await Borrow(co_await asio::this_coro::executor); }

asio::awaitable<std::shared_ptr<Conn>> Pool::Borrow(asio::any_io_executor ex) {
  // Dialled and lent on `ex`; the caller resumes on its own loop.
  co_return co_await asio::co_spawn(ex, shared_from_this()->borrowHere(ex), asio::use_awaitable);
}

asio::awaitable<std::shared_ptr<Conn>> Pool::borrowHere(asio::any_io_executor ex) {
  // Keeps the pool alive through the waits below, and becomes the connection's own reference, so a
  // pool cannot be destroyed while a connection it lent still exists.
  auto self = shared_from_this();
  if (!co_await slots_.Acquire()) co_return Conn::Failed(ex, ErrPoolClosed);
  {
    std::lock_guard lk(mu_);
    // Close may have come between getting the slot and taking the lock, so the flag is checked
    // again and the slot returned.
    if (closed_) {
      slots_.Release();
      co_return Conn::Failed(ex, ErrPoolClosed);
    }
    // Counted before the dial, so ActiveCount includes connections still being set up.
    ++borrowed_;
  }
  while (auto i = takeIdle()) {
    net::TcpConn::Socket s(ex);
    error_code ec;
    s.assign(i->protocol, i->fd, ec);
    if (ec) {
      // The socket did not take the descriptor over, so it still has to be closed here. The loop
      // then tries the next idle one.
      closeFd(i->fd);
      continue;
    }
    auto c = std::make_shared<Conn>(ex, PlainStream(std::move(s)), std::move(i->reader), self);
    // The lifetime runs from the first dial, not from this loan. With a limit of 60 seconds, a
    // connection made at 0 and lent again at 50 is too old to be lent at 61.
    c->created_ = i->created;
    co_return c;
  }
  auto c = co_await dial(ex);
  if (!c) {
    // A failed dial holds no place in the pool.
    {
      std::lock_guard lk(mu_);
      --borrowed_;
    }
    slots_.Release();
    co_return Conn::Failed(ex, c.error());
  }
  (*c)->pool_ = self;
  co_return std::move(*c);
}

asio::awaitable<Result<std::shared_ptr<Conn>>> Pool::dial(asio::any_io_executor ex) {
  auto socket = co_await Dial(ex, network_, address_);
  if (!socket) co_return socket.error();
  std::unique_ptr<Stream> stream;
  if (dial_.TLS) {
    auto secured = co_await dial_.TLS->Handshake(std::move(*socket), address_);
    if (!secured) co_return secured.error();
    stream = std::move(*secured);
  } else {
    stream = PlainStream(std::move(*socket));
  }
  // No pool yet: a connection that fails here is closed, never kept idle.
  auto c = std::make_shared<Conn>(ex, std::move(stream), ReplyReader(), nullptr);
  Error err = co_await authenticate(*c, dial_);
  // The AUTH error is passed in rather than returned first, so that a connection the server
  // dropped during AUTH is reported as a TLS failure.
  if (dial_.TLS) err = co_await acceptedOverTLS(*c, dial_, address_, std::move(err));
  if (err) co_return err;
  co_return c;
}

std::optional<Pool::idle> Pool::takeIdle() {
  std::vector<idle> stale;
  std::optional<idle> out;
  {
    std::lock_guard lk(mu_);
    const auto now = Clock::now();
    // The search goes on past a stale entry: the one given back last may have been created before
    // those behind it and so reach its lifetime limit first.
    while (!idle_.empty()) {
      idle i = std::move(idle_.front());
      idle_.pop_front();
      if (expired(i.returned, options_.IdleTimeout, now) || expired(i.created, options_.MaxConnLifetime, now)) {
        stale.push_back(std::move(i));
        continue;
      }
      out.emplace(std::move(i));
      break;
    }
  }
  for (auto& s : stale) closeFd(s.fd);
  return out;
}

void Pool::giveBack(Conn& c, bool reusable) {
  std::optional<idle> kept;
  if (reusable) {
    // Taken off its loop here, on that loop, while nothing is pending on it.
    auto& socket = *c.stream_->Bare();
    error_code ec;
    const auto protocol = socket.local_endpoint(ec).protocol();
    const int fd = ec ? -1 : socket.release(ec);
    // Undoes ExpectTopology, so that the next borrower starts with the ordinary array limit.
    c.reader_.LimitArrays(kMaxArrayElements);
    if (!ec && fd >= 0) kept.emplace(idle{fd, protocol, std::move(c.reader_), c.created_, Clock::now()});
    c.stream_->Close();
    c.stream_.reset();
  }
  int dropped = -1;
  {
    std::lock_guard lk(mu_);
    --borrowed_;
    if (kept && !closed_ && options_.MaxIdle > 0) {
      idle_.push_front(std::move(*kept));
      // Moving the value out leaves the optional engaged. Without the reset, the descriptor now in
      // the idle list would be closed below.
      kept.reset();
      // The newest stays and the oldest goes: with MaxIdle at 1, giving back A and then B keeps B
      // and closes A.
      if (idle_.size() > options_.MaxIdle) {
        dropped = idle_.back().fd;
        idle_.pop_back();
      }
    }
  }
  // Still set when the pool is closed or keeps no idle connections: the descriptor found no place.
  if (kept) closeFd(kept->fd);
  closeFd(dropped);
  // Released last, so that a borrower woken by it can already find the connection in the idle list
  // instead of dialling.
  slots_.Release();
}

Error Pool::Close() {
  std::deque<idle> idle;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    // Set under the same lock as the swap: a connection given back later sees the flag and is
    // closed, not added to a list nobody empties.
    closed_ = true;
    idle.swap(idle_);
  }
  for (auto& i : idle) closeFd(i.fd);
  slots_.Close();
  return {};
}

std::size_t Pool::ActiveCount() const {
  std::lock_guard lk(mu_);
  return borrowed_ + idle_.size();
}

std::size_t Pool::IdleCount() const {
  std::lock_guard lk(mu_);
  return idle_.size();
}

}  // namespace qf::gateway::external::redis
