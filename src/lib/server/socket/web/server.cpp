#include "lib/server/socket/web/server.hpp"

#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "lib/logging/logging.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/net/tls-context.hpp"
#include "lib/server/socket/web/servlet.hpp"

namespace qf::server::socket::web {

namespace ex = asio::experimental;
using boost::system::error_code;

const Error ErrDeadlineExceeded = Error::New("context deadline exceeded");

namespace {

const Error errNoHandler = Error::New("Server: server handler must be specified");
const Error errNotStarted = Error::New("server must be started before stopping it");

// A request must arrive within the handshake time-out, or within this
// when none is set.
constexpr std::chrono::nanoseconds kDefaultRequestTimeout = std::chrono::seconds(10);

std::chrono::nanoseconds requestTimeout(std::chrono::nanoseconds handshakeTimeout) {
  return handshakeTimeout.count() > 0 ? handshakeTimeout : kDefaultRequestTimeout;
}

// How often the certificate files are looked at. Not a setting: tests
// shorten it with QF_TLS_CHECK_INTERVAL_MS so as not to wait a minute.
std::chrono::nanoseconds certificateCheckInterval() {
  if (const char* v = std::getenv("QF_TLS_CHECK_INTERVAL_MS"); v && *v) {
    char* end = nullptr;
    const long ms = std::strtol(v, &end, 10);
    if (*end == '\0' && ms > 0) return std::chrono::milliseconds(ms);
  }
  return net::TlsServerContext::kDefaultCheckInterval;
}

int clampInt(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < 0) return 0;
  return static_cast<int>(v);
}

// Closes the listener on its own loop.
asio::awaitable<void> closeListener(server::StreamListener& l) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::dispatch(asio::bind_executor(l.get_executor(), asio::use_awaitable));
  if (Error err = l.Close()) logging::Logger().Warnf("closing the listener on {} failed: {}", l.Addr(), err);
  co_await asio::dispatch(asio::bind_executor(home, asio::use_awaitable));
}

}  // namespace

Server::Server(int loops) : loopCount_(loops) {}

Server::~Server() {
  // What lives on the loops goes before them.
  srw_.ServerStopChan.reset();
  stopChan_.reset();
  hs_.reset();
  loops_.reset();
}

std::string Server::serverMessage(std::string_view text) const {
  return fmt::format("Server[{}]: {}", Settings.Socket.Server.Name, text);
}

std::string Server::Addr() {
  std::lock_guard lk(mu_);
  return addr_;
}

Loops& Server::EventLoops() {
  std::lock_guard lk(mu_);
  if (!loops_) loops_ = std::make_unique<Loops>(loopCount_);
  return *loops_;
}

namespace {

metrics::Counter refusal(int status) {
  switch (status) {
    case 406: return metrics::Counter::UpgradeNotAcceptable;
    case 429: return metrics::Counter::UpgradeTooManyRequests;
    case 500: return metrics::Counter::UpgradeInternal;
    case 503: return metrics::Counter::UpgradeUnavailable;
    default: return metrics::Counter::UpgradeOther;
  }
}

}  // namespace

// Every refused request passes here, whoever refused it.
void Server::onError(RequestCtx& r, int status, const Error& err) {
  metrics::Add(refusal(status));
  Hooks.OnError(ctx_, r, status, err);
}

asio::awaitable<Error> Server::ListenAndServe() {
  if (!Hooks.CheckOrigin || !Hooks.OnError || !Hooks.Listener || !Hooks.ServerCtx) co_return errNoHandler;
  {
    std::lock_guard lk(mu_);
    if (stopChan_ || starting_) co_return Error::New(serverMessage("already running. Stop it before starting it again"));
    starting_ = true;
  }
  struct startGuard {
    Server* s;
    bool done = false;
    ~startGuard() {
      if (done) return;
      std::lock_guard lk(s->mu_);
      s->starting_ = false;
    }
  } guard{this};

  // After the check above: a running server reads the settings.
  if (Error err = Settings.Validate()) co_return err;
  const server::ServerHandlers& base = Settings.Socket.Server;
  const ReadWriteHandlers& readWrite = Settings.Socket.ReadWrite;
  auto ctx = Hooks.ServerCtx();
  if (!ctx) co_return Error::New(serverMessage("ServerCtx is nil"));
  ctx_ = ctx;

  HttpServerSettings hss;
  hss.handler = [this](RequestCtx& r) { return httpHandler(r); };
  hss.name = base.Name;
  hss.concurrency = clampInt(base.Connection.Concurrency);
  hss.readBufferSize = clampInt(readWrite.Base.ReadBufferSize);
  hss.writeBufferSize = clampInt(readWrite.Base.WriteBufferSize);
  hss.readTimeout = readWrite.Base.ReadTimeout;
  hss.writeTimeout = readWrite.Base.WriteTimeout;
  hss.requestTimeout = requestTimeout(base.Connection.HandshakeTimeout);
  hss.handshakesPerAddress = clampInt(base.Connection.MaxHandshakesPerAddress);
  if (const server::TLSConfigPtr& tls = base.Connection.TLSConfig) {
    auto loaded = net::TlsServerContext::Load(tls->CertFile, tls->KeyFile, certificateCheckInterval());
    if (!loaded) co_return loaded.error();
    hss.tls = std::move(*loaded);
  }

  auto up = std::make_shared<Upgrader>();
  up->HandshakeTimeout = base.Connection.HandshakeTimeout;
  up->ReadBufferSize = clampInt(readWrite.Base.ReadBufferSize);
  up->WriteBufferSize = clampInt(readWrite.Base.WriteBufferSize);
  up->CheckOrigin = Hooks.CheckOrigin;
  up->Error = [this](RequestCtx& r, int status, const Error& err) { onError(r, status, err); };
  up->EnableCompression = readWrite.EnableCompression;

  hs_ = std::make_unique<HttpServer>(std::move(hss), EventLoops());
  upgrader_ = std::move(up);

  if (Error err = co_await lifecycle().Init(ctx)) co_return err;
  auto listener = Hooks.Listener(base.Connection, co_await asio::this_coro::executor);
  if (!listener) co_return listener.error();

  // On a loop of this server's own, so the queue never outlives its loop.
  auto stop = std::make_shared<ServerStopQueue>(EventLoops().Next().get_executor(), 0);
  {
    std::lock_guard lk(mu_);
    stopChan_ = stop;
    starting_ = false;
    addr_ = (*listener)->Addr();
  }
  guard.done = true;
  // One copy for every connection: the loops read it without a lock.
  srw_.Settings = std::make_shared<const ReadWriteHandlers>(readWrite);
  srw_.ServerStopChan = stop;
  srw_.ServerStopWg = stopWg_;
  stopWg_->Add(1);
  co_return co_await handleServer(std::move(*listener));
}

asio::awaitable<Error> Server::handleServer(StreamListenerPtr listener) {
  auto exec = co_await asio::this_coro::executor;
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<ServerStopQueue> stop;
  {
    std::lock_guard lk(mu_);
    stop = stopChan_;
  }
  // The exit steps; run on every way out.
  auto exitSteps = [&]() -> asio::awaitable<void> {
    if (listener) co_await closeListener(*listener);
    co_await lifecycle().OnStop(ctx_);
    logging::Logger().Infof("{}", serverMessage("Stopped"));
    {
      std::lock_guard lk(mu_);
      addr_.clear();
    }
    stopWg_->Done();
  };

  if (Error err = co_await lifecycle().OnStart(ctx_)) {
    co_await exitSteps();
    co_return err;
  }

  using resultChan = ex::channel<void(error_code, Error)>;
  auto result = std::make_shared<resultChan>(exec, 0);
  asio::co_spawn(
      exec,
      [](HttpServer* hs, server::StreamListener* l, std::shared_ptr<std::atomic<bool>> stopping,
         std::shared_ptr<resultChan> result) -> asio::awaitable<void> {
        Error err = co_await hs->Serve(*l);
        if (!err || stopping->load()) err = Error{};
        co_await result->async_send(error_code{}, err, asio::as_tuple(asio::use_awaitable));
      }(hs_.get(), listener.get(), stopping, result),
      asio::detached);
  logging::Logger().Infof("{}", serverMessage("Started"));

  // The stop queue lives on another loop: its completion must come back
  // here, or the group would cancel this task's queue from that thread.
  auto [order, eRes, served, eStop] =
      co_await ex::make_parallel_group(result->async_receive(asio::deferred),
                                       asio::bind_executor(exec, stop->async_receive(asio::deferred)))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (!eRes) {
    co_await exitSteps();
    co_return served;
  }
  stopping->store(true);
  co_await closeListener(*listener);
  co_await result->async_receive(asio::as_tuple(asio::use_awaitable));
  listener.reset();
  co_await exitSteps();
  co_return Error{};
}

std::shared_ptr<Server::admissions::slot> Server::admissions::Admit(std::int64_t limit, std::int64_t& taken) {
  taken = count_->load();
  do {
    if (limit > 0 && taken >= limit) return nullptr;
  } while (!count_->compare_exchange_weak(taken, taken + 1));
  return std::make_shared<slot>(count_);
}

asio::awaitable<void> Server::httpHandler(RequestCtx& r) {
  std::int64_t open = 0;
  std::shared_ptr<admissions::slot> admitted = admissions_.Admit(Settings.Socket.Server.Connection.Concurrency, open);
  if (!admitted) {
    logging::Logger().Warnf("{}", serverMessage(fmt::format("max connections size {}, refuse", open)));
    onError(r, 503, Error{});
    co_return;
  }
  std::shared_ptr<web::Servlet> servlet = Registry.Find(r.Path());
  if (!servlet) {
    onError(r, 500, Error{});
    co_return;
  }
  ServletCtxPtr servletCtx = servlet->ServletCtx(ctx_);
  auto header = servlet->Handshake(servletCtx, r);
  if (!header) {
    const Error refusal = HandshakeRefusal(header.error());
    onError(r, refusal.As<Refusal>()->Status(), refusal);
    co_return;
  }
  const ResponseHeader* rh = header->has_value() ? &**header : nullptr;
  RequestCtx* req = &r;
  // A named callback: temporaries inside a co_await expression are not safe
  // with this compiler. The connection's task holds the admission slot until
  // the connection has ended; a refused request drops it with the request.
  OnUpgradeFunc callback = [this, req, servlet, servletCtx, admitted](std::shared_ptr<SocketConn> conn,
                                                                      Error err) -> asio::awaitable<void> {
    // A refused upgrade is reported here while the request is still in
    // progress; an accepted one is served on the take-over task, after the
    // request is gone.
    if (err) {
      onError(*req, 500, err);
      return []() -> asio::awaitable<void> { co_return; }();
    }
    metrics::Add(metrics::Counter::UpgradeSwitched);
    {
      // Counted under the lock that Shutdown takes before it waits, so a
      // connection is either waited for or refused here.
      std::lock_guard lk(mu_);
      if (!stopChan_ || stopping_) {
        (void)conn->Close();  // refused while stopping: nothing was served on it
        return []() -> asio::awaitable<void> { co_return; }();
      }
      stopWg_->Add(1);
    }
    return srw_.HandleConnection(servlet, servletCtx, std::move(conn), admitted);
  };
  co_await upgrader_->Upgrade(r, rh, std::move(callback));
}

asio::awaitable<Error> Server::Shutdown(net::Deadline deadline) {
  std::shared_ptr<ServerStopQueue> stop;
  {
    // A second Shutdown while one is under way would run Destroy twice.
    std::lock_guard lk(mu_);
    if (!stopChan_ || stopping_) co_return errNotStarted;
    stop = stopChan_;
    stopping_ = true;
  }
  stop->close();
  srw_.StopAll();
  Error result;
  if (!co_await stopWg_->Wait(deadline)) {
    srw_.CloseAll();
    co_await stopWg_->Wait();
    result = ErrDeadlineExceeded;
  }
  co_await lifecycle().Destroy(ctx_);
  {
    std::lock_guard lk(mu_);
    stopChan_.reset();
    stopping_ = false;
  }
  co_return result;
}

}  // namespace qf::server::socket::web
