#include "lib/server/socket/web/http-server.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/url/parse.hpp>

#include "lib/files/files.hpp"
#include "lib/logging/logging.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/net/conn-stream.hpp"
#include "lib/net/tcp-conn.hpp"
#include "lib/net/tls-conn.hpp"
#include "lib/net/tls-context.hpp"

namespace qf::server::socket::web {

namespace beast = boost::beast;
using Protocol = asio::generic::stream_protocol;

namespace {

constexpr int kDefaultBufferSize = 4096;

template <class D>
std::chrono::steady_clock::duration toSteady(D d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// The shorter of the read time-out and the request time-out, either of
// which may be 0 (none); 0 when neither is set.
std::chrono::nanoseconds requestReadLimit(const HttpServerSettings& cfg) {
  if (cfg.readTimeout.count() <= 0) return cfg.requestTimeout;
  if (cfg.requestTimeout.count() <= 0) return cfg.readTimeout;
  return std::min(cfg.readTimeout, cfg.requestTimeout);
}

}  // namespace

RequestCtx::RequestCtx(http::request<http::string_body> req, std::string path, boost::urls::url target,
                       std::string remoteAddr)
    : req_(std::move(req)), path_(std::move(path)), target_(std::move(target)), remoteAddr_(std::move(remoteAddr)) {
  res_.version(11);
  res_.result(http::status::ok);
}

std::string_view RequestCtx::Method() const {
  const auto m = req_.method_string();
  return {m.data(), m.size()};
}

std::string_view RequestCtx::Header(std::string_view name) const {
  auto it = req_.find(name);
  if (it == req_.end()) return {};
  const auto v = it->value();
  return {v.data(), v.size()};
}

void RequestCtx::Error(int status, std::string_view body) {
  res_ = {};
  res_.version(11);
  res_.result(static_cast<unsigned>(status));
  res_.set(http::field::content_type, "text/plain; charset=utf-8");
  res_.body() = std::string(body);
}

std::string cleanPath(std::string_view p) {
  // Split on slashes; runs of slashes give empty segments, which are dropped.
  std::vector<std::string_view> out;
  bool trailing = false;
  std::size_t i = 0;
  while (i <= p.size()) {
    const std::size_t j = std::min(p.find('/', i), p.size());
    const std::string_view seg = p.substr(i, j - i);
    const bool last = j >= p.size();
    if (seg == "..") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else if (seg == ".") {
      trailing = last;
    } else if (!seg.empty()) {
      out.push_back(seg);
      trailing = false;
    } else if (last) {
      trailing = !out.empty();
    }
    i = j + 1;
  }
  std::string r = "/";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) r.push_back('/');
    r.append(out[k]);
  }
  if (trailing && !out.empty()) r.push_back('/');
  return r;
}

// A connection in its HTTP phase, as the registry sees it.
struct HttpServer::connState {
  explicit connState(HandshakeBound::Place p) : place(std::move(p)) {}
  virtual ~connState() = default;
  virtual asio::any_io_executor executor() = 0;
  // On the connection's loop.
  virtual void close() = 0;
  HandshakeBound::Place place;
  // Its entry in the registry's waitingHeads while it waits for a head.
  std::optional<std::list<connState*>::iterator> waiting;
};

namespace {

// A plain connection: Beast's timed stream over the socket.
struct plainConn final : HttpServer::connState {
  static constexpr bool kTls = false;
  plainConn(Protocol::socket s, HandshakeBound::Place p) : connState(std::move(p)), stream(std::move(s)) {}
  beast::basic_stream<Protocol> stream;

  asio::any_io_executor executor() override { return stream.get_executor(); }
  void close() override {
    boost::system::error_code ec;
    stream.socket().shutdown(Protocol::socket::shutdown_both, ec);
    stream.close();
  }
  beast::basic_stream<Protocol>& http() { return stream; }
  void expiresAt(std::chrono::steady_clock::time_point at) { stream.expires_at(at); }
  void expiresNever() { stream.expires_never(); }
  std::string remoteAddr() {
    boost::system::error_code ec;
    auto ep = stream.socket().remote_endpoint(ec);
    return ec ? std::string() : net::EndpointString(ep);
  }
  std::unique_ptr<net::NetConn> release(std::string leftover) {
    return net::NewTcpConn(stream.release_socket(), std::move(leftover));
  }
};

// A TLS connection under its own deadlines, read and written by Beast
// through a stream view.
struct tlsConn final : HttpServer::connState {
  static constexpr bool kTls = true;
  tlsConn(std::unique_ptr<net::TlsConn> c, HandshakeBound::Place p)
      : connState(std::move(p)), conn(std::move(c)), stream(*conn), ex(conn->get_executor()) {}
  std::unique_ptr<net::TlsConn> conn;
  net::ConnStream stream;
  // Kept apart: the registry may ask from another thread after the
  // connection has been handed over.
  const asio::any_io_executor ex;

  asio::any_io_executor executor() override { return ex; }
  void close() override {
    if (conn) (void)conn->Close();  // dropped by the registry: nobody to tell
  }
  net::ConnStream& http() { return stream; }
  void expiresAt(std::chrono::steady_clock::time_point at) {
    conn->SetReadDeadline(at);
    conn->SetWriteDeadline(at);
  }
  void expiresNever() {
    conn->SetReadDeadline(net::kNoDeadline);
    conn->SetWriteDeadline(net::kNoDeadline);
  }
  std::string remoteAddr() { return conn->RemoteAddr(); }
  std::unique_ptr<net::NetConn> release(std::string leftover) {
    conn->Unread(std::move(leftover));
    return std::move(conn);
  }
};

template <class C>
asio::awaitable<void> serveConn(std::shared_ptr<HttpServer::registry> reg, std::shared_ptr<C> st);

// Every check interval the certificate's files are looked at, off the
// loops, for as long as the context is in use: a renewed pair is taken up by
// the connections after the reload, a bad one is told and the one in use
// kept.
asio::awaitable<void> watchCertificate(std::weak_ptr<net::TlsServerContext> weak, std::chrono::nanoseconds every) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(toSteady(every));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto tls = weak.lock();
    if (!tls) co_return;
    auto r = tls->Reload();
    if (!r) {
      logging::Logger().Errorf("{}; the certificate in use is kept", r.error());
    } else if (*r) {
      logging::Logger().Infof("TLS: certificate {} and key {} reloaded", tls->CertFile(), tls->KeyFile());
    }
  }
}

// Registers a connection. At the concurrency limit the connection that has
// waited longest for a request head is closed to make room: clients that
// hold connections open without asking cannot keep out one that asks. False
// when every connection is busy with a request.
bool admit(HttpServer::registry& reg, const std::shared_ptr<HttpServer::connState>& st) {
  const HttpServerSettings& settings = *reg.settings;
  std::shared_ptr<HttpServer::connState> evicted;
  {
    std::lock_guard lk(reg.mu);
    if (settings.concurrency > 0 && reg.conns.size() >= static_cast<std::size_t>(settings.concurrency)) {
      if (reg.waitingHeads.empty()) return false;
      HttpServer::connState* oldest = reg.waitingHeads.front();
      reg.waitingHeads.pop_front();
      oldest->waiting.reset();
      if (auto it = reg.conns.find(oldest); it != reg.conns.end()) {
        evicted = it->second.lock();
        reg.conns.erase(it);
      }
    }
    reg.conns.emplace(st.get(), st);
  }
  if (evicted) asio::post(evicted->executor(), [evicted] { evicted->close(); });
  return true;
}

// While a connection waits for a request head (or, first, its TLS
// handshake) it may be closed to make room; it keeps its seniority until
// the head has come.
void waitForHead(HttpServer::registry& reg, HttpServer::connState& st, bool waiting) {
  std::lock_guard lk(reg.mu);
  if (waiting) {
    if (!st.waiting && reg.conns.contains(&st)) st.waiting = reg.waitingHeads.insert(reg.waitingHeads.end(), &st);
  } else if (st.waiting) {
    reg.waitingHeads.erase(*st.waiting);
    st.waiting.reset();
  }
}

// A connection's HTTP phase once the bound gave it a place, or a 503 when
// the server serves its limit.
void startConn(std::shared_ptr<HttpServer::registry> reg, Protocol::socket sock, HandshakeBound::Place place) {
  const HttpServerSettings& settings = *reg->settings;
  if (settings.tls) {
    auto st = std::make_shared<tlsConn>(net::NewTlsServerConn(std::move(sock), settings.tls->Current()),
                                        std::move(place));
    // Over the limit a TLS connection is dropped: a handshake to say so
    // would cost what the limit is there to save.
    if (admit(*reg, st)) asio::co_spawn(st->executor(), serveConn(std::move(reg), st), asio::detached);
    return;
  }
  auto st = std::make_shared<plainConn>(std::move(sock), std::move(place));
  if (!admit(*reg, st)) {
    asio::co_spawn(
        st->executor(),
        [](std::shared_ptr<plainConn> st, std::string name) -> asio::awaitable<void> {
          http::response<http::string_body> res{http::status::service_unavailable, 11};
          res.set(http::field::server, name);
          res.set(http::field::content_type, "text/plain; charset=utf-8");
          res.body() = "The connection cannot be served because the server's concurrency limit is reached";
          res.keep_alive(false);
          res.prepare_payload();
          st->stream.expires_after(std::chrono::seconds(5));
          co_await http::async_write(st->stream, res, asio::as_tuple(asio::use_awaitable));
          st->close();
        }(st, settings.name),
        asio::detached);
    return;
  }
  asio::co_spawn(st->executor(), serveConn(std::move(reg), st), asio::detached);
}

}  // namespace

HttpServer::HttpServer(HttpServerSettings settings, Loops& loops) : reg_(std::make_shared<registry>()), loops_(loops) {
  reg_->settings = std::make_shared<const HttpServerSettings>(std::move(settings));
  std::weak_ptr<registry> reg = reg_;
  const HttpServerSettings& s = *reg_->settings;
  if (s.tls && s.tls->CheckInterval().count() > 0)
    asio::co_spawn(files::OffLoop(), watchCertificate(s.tls, s.tls->CheckInterval()), asio::detached);
  handshakes_ = std::make_shared<HandshakeBound>(
      loops.Size(),
      HandshakeBound::Limits{
          .perLoop = s.handshakesPerLoop, .perAddress = s.handshakesPerAddress, .request = requestReadLimit(s)},
      [reg](Protocol::socket sock, HandshakeBound::Place place) {
        if (auto r = reg.lock()) startConn(std::move(r), std::move(sock), std::move(place));
      });
}

HttpServer::~HttpServer() { closeAll(); }

void HttpServer::closeAll() {
  std::vector<std::shared_ptr<connState>> open;
  {
    std::lock_guard lk(reg_->mu);
    reg_->closing = true;
    for (auto& [_, w] : reg_->conns) {
      if (auto s = w.lock()) open.push_back(std::move(s));
    }
  }
  handshakes_->CloseAll();
  for (auto& s : open) asio::post(s->executor(), [s] { s->close(); });
}

asio::awaitable<Error> HttpServer::Serve(server::StreamListener& listener) {
  {
    std::lock_guard lk(reg_->mu);
    reg_->closing = false;
  }
  auto ex = co_await asio::this_coro::executor;
  std::chrono::milliseconds backoff{0};
  Error result;
  for (;;) {
    const std::size_t loopIndex = loops_.NextIndex();
    auto accepted = co_await listener.Accept(loops_.At(loopIndex).get_executor());
    if (!accepted) {
      const Error err = accepted.error();
      if (err == server::ErrListenerClosed) break;
      if (auto ne = err.As<NetError>(); ne && ne->Temporary()) {
        // Out of descriptors or memory: pause instead of spinning.
        backoff = backoff.count() == 0 ? std::chrono::milliseconds(5)
                                       : std::min(backoff * 2, std::chrono::milliseconds(1000));
        logging::Logger().Warnf("http: accept error: {}; retrying in {}ms", err, backoff.count());
        asio::steady_timer t(ex, backoff);
        co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      result = err;
      break;
    }
    backoff = std::chrono::milliseconds(0);
    if (!handshakes_->Admit(loopIndex, std::move(*accepted))) metrics::Add(metrics::Counter::HandshakesRefusedPerAddress);
  }
  closeAll();
  co_return result;
}

namespace {
template <class C>
asio::awaitable<void> serveConn(std::shared_ptr<HttpServer::registry> reg, std::shared_ptr<C> st) {
  auto& stream = st->http();
  const HttpServerSettings& cfg = *reg->settings;
  struct unregister {
    HttpServer::registry& r;
    HttpServer::connState* c;
    void now() {
      if (!c) return;
      waitForHead(r, *c, false);
      std::lock_guard lk(r.mu);
      r.conns.erase(c);
      c = nullptr;
    }
    ~unregister() { now(); }
  } unreg{*reg, st.get()};
  {
    // A connection accepted while the server was closing its connections.
    std::lock_guard lk(reg->mu);
    if (reg->closing) co_return;
  }

  const std::string remote = st->remoteAddr();
  // The first request's time counts from the accept: the wait for a place,
  // the TLS handshake and the request share it.
  const auto readLimit = toSteady(requestReadLimit(cfg));
  std::optional<std::chrono::steady_clock::time_point> requestDue;
  if (readLimit.count() > 0) requestDue = st->place.Accepted() + readLimit;
  if constexpr (C::kTls) {
    if (requestDue) st->expiresAt(*requestDue);
    waitForHead(*reg, *st, true);
    if (Error err = co_await st->conn->Handshake()) {
      logging::Logger().Debugf("http: TLS handshake error from {}: {}", remote, err);
      st->close();
      co_return;
    }
  }
  const std::size_t bufSize =
      static_cast<std::size_t>(cfg.readBufferSize > 0 ? cfg.readBufferSize : kDefaultBufferSize);
  const std::size_t writeLimit =
      static_cast<std::size_t>(cfg.writeBufferSize > 0 ? cfg.writeBufferSize : kDefaultBufferSize);
  // A read buffer set above the head limit keeps the heads it admitted.
  const auto headLimit = static_cast<std::uint32_t>(std::max<std::size_t>(kRequestHeadLimit, bufSize));
  beast::flat_buffer buf;
  buf.reserve(bufSize);

  auto writeResponse = [&](http::response<http::string_body>& res) -> asio::awaitable<bool> {
    res.version(11);
    res.set(http::field::server, cfg.name);
    if (cfg.writeTimeout.count() > 0)
      st->expiresAt(std::chrono::steady_clock::now() + toSteady(cfg.writeTimeout));
    else
      st->expiresNever();
    http::serializer<false, http::string_body> sr(res);
    sr.limit(writeLimit);
    auto [ec, n] = co_await http::async_write(stream, sr, asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  };
  auto refuse = [&](http::status status) -> asio::awaitable<void> {
    http::response<http::string_body> res{status, 11};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::string(http::obsolete_reason(status));
    res.keep_alive(false);
    res.prepare_payload();
    co_await writeResponse(res);
  };
  auto closeStream = [&] { st->close(); };

  for (;;) {
    // A head above the read buffer size grew the buffer for its request:
    // an idle connection waits with the usual size.
    if (buf.capacity() > bufSize) {
      buf.shrink_to_fit();
      buf.reserve(bufSize);
    }
    http::request_parser<http::string_body> parser;
    parser.header_limit(headLimit);
    parser.body_limit(kRequestBodyLimit);
    if (requestDue)
      st->expiresAt(*requestDue);
    else
      st->expiresNever();
    waitForHead(*reg, *st, true);
    auto [ec, n] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
    waitForHead(*reg, *st, false);
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await refuse(http::status::request_header_fields_too_large);
      } else if (ec == http::error::body_limit) {
        co_await refuse(http::status::payload_too_large);
      } else if (ec.category() == http::make_error_code(http::error::end_of_stream).category() &&
                 ec != http::error::end_of_stream && ec != http::error::partial_message) {
        co_await refuse(http::status::bad_request);
      }
      closeStream();
      co_return;
    }
    http::request<http::string_body> req = parser.release();

    // The target: origin form ("/path?query"), else absolute form.
    const auto rawTarget = req.target();
    const std::string_view target(rawTarget.data(), rawTarget.size());
    boost::urls::url url;
    bool ok = false;
    if (!target.empty() && target[0] == '/') {
      if (auto r = boost::urls::parse_origin_form(target)) {
        url = *r;
        ok = true;
      }
    } else if (auto r = boost::urls::parse_absolute_uri(target)) {
      url = *r;
      ok = true;
    }
    if (!ok) {
      co_await refuse(http::status::bad_request);
      closeStream();
      co_return;
    }
    const bool keepAlive = req.keep_alive();
    std::string path = cleanPath(url.path());
    RequestCtx ctx(std::move(req), std::move(path), std::move(url), remote);
    co_await cfg.handler(ctx);

    auto& res = ctx.Response();
    if (ctx.HasTakeOver()) {
      if (!co_await writeResponse(res)) {
        closeStream();
        co_return;
      }
      TakeOverFunc takeOver = ctx.ReleaseTakeOver();
      st->expiresNever();
      std::string leftover = beast::buffers_to_string(buf.data());
      unreg.now();
      st->place.Leave();
      // The connection is served by a task of its own, started once this
      // task has ended: everything of the HTTP phase (buffers, parser,
      // request, this frame) is freed before the connection's long-lived
      // objects are made, which then reuse that memory instead of being
      // placed beyond it.
      auto exec = st->executor();
      asio::post(exec, [st, leftover = std::move(leftover), takeOver = std::move(takeOver)]() mutable {
        auto exec = st->executor();
        // The function hands everything the task needs to the task itself.
        asio::co_spawn(exec, takeOver(st->release(std::move(leftover))), asio::detached);
      });
      co_return;
    }
    res.keep_alive(keepAlive);
    res.prepare_payload();
    if (!co_await writeResponse(res) || !keepAlive) {
      closeStream();
      co_return;
    }
    // The next request has the limit again, from now.
    if (readLimit.count() > 0) requestDue = std::chrono::steady_clock::now() + readLimit;
  }
}

}  // namespace

}  // namespace qf::server::socket::web
