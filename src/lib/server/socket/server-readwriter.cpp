#include "lib/server/socket/server-readwriter.hpp"

#include <malloc.h>

#include <boost/asio/bind_executor.hpp>

#include <algorithm>
#include <atomic>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/logging/logging.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/server/socket/conn-error.hpp"

namespace qf::server::socket {

namespace ex = asio::experimental;

namespace {
// A trim follows when at least this many sessions were open and half of
// them have gone, this long after.
constexpr std::size_t kTrimCrowd = 100;
constexpr auto kTrimDelay = std::chrono::milliseconds(500);
}  // namespace
using boost::system::error_code;

void WaitGroup::Add(std::int64_t n) {
  std::lock_guard lk(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::vector<std::shared_ptr<waiter>> wake;
  {
    std::lock_guard lk(mu_);
    if (count_ <= 0) Fatal("WaitGroup: negative counter");
    if (--count_ == 0) wake.swap(waiters_);
  }
  for (auto& w : wake) {
    w->wake.close();
    // The hold goes last: the waiter dropped here may be the last one,
    // and its channel's loop must outlive the channel.
    auto hold = std::move(w->hold);
    w.reset();
    hold.reset();
  }
}

WaitGroup::waiter::waiter(const asio::any_io_executor& ex) : wake(ex, 0), hold(asio::make_work_guard(ex)) {}

std::int64_t WaitGroup::Count() {
  std::lock_guard lk(mu_);
  return count_;
}

asio::awaitable<bool> WaitGroup::Wait(net::Deadline deadline) {
  auto exec = co_await asio::this_coro::executor;
  auto w = std::make_shared<waiter>(exec);
  {
    std::lock_guard lk(mu_);
    if (count_ == 0) co_return true;
    waiters_.push_back(w);
  }
  if (deadline == net::kNoDeadline) {
    co_await w->wake.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }
  asio::steady_timer timer(exec, deadline);
  // Done() may come from any loop: the wake-up is brought back here, so the
  // timer is cancelled on its own loop.
  auto [order, ec1, ec2] = co_await ex::make_parallel_group(asio::bind_executor(exec, w->wake.async_receive(asio::deferred)),
                                                            timer.async_wait(asio::deferred))
                               .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (ec1 == ex::error::channel_closed) co_return true;
  std::lock_guard lk(mu_);
  if (const auto it = std::find(waiters_.begin(), waiters_.end(), w); it != waiters_.end()) {
    w->hold.reset();
    waiters_.erase(it);
  }
  co_return count_ == 0;
}

void ServerReadWriter::add(const std::shared_ptr<Session>& s) {
  bool stopped;
  {
    std::lock_guard lk(mu_);
    connections_.push_back(*s);
    peak_ = std::max(peak_, connections_.size());
    // Under the lock StopAll walks with: a connection is either in its walk
    // or sees the queue closed.
    stopped = ServerStopChan && !ServerStopChan->is_open();
  }
  metrics::Move(metrics::Gauge::ConnectionsOpen, 1);
  if (stopped) asio::post(s->get_executor(), [w = std::weak_ptr<Session>(s)] {
      if (auto c = w.lock()) c->goAway();
    });
}

template <class Action>
void ServerReadWriter::onEachLoop(Action action) {
  struct reach {
    std::weak_ptr<Session> session;
    asio::any_io_executor loop;
  };
  std::vector<reach> open;
  {
    std::lock_guard lk(mu_);
    open.reserve(connections_.size());
    for (Session& s : connections_) open.push_back({s.weak_from_this(), s.get_executor()});
  }
  // Only the connection's own loop touches it.
  for (auto& r : open) {
    asio::post(r.loop, [w = std::move(r.session), action] {
      if (auto s = w.lock()) action(*s);
    });
  }
}

void ServerReadWriter::StopAll() {
  onEachLoop([](Session& s) { s.goAway(); });
}

void ServerReadWriter::CloseAll() {
  // Cut at once, without a close frame: a failure to close has nobody to go to.
  onEachLoop([](Session& s) { (void)s.Connection().UnderlyingConn().Close(); });
}

void ServerReadWriter::remove(Session* s) {
  bool trim = false;
  {
    std::lock_guard lk(mu_);
    if (!s->tableHook_.is_linked()) return;
    connections_.erase(connections_.iterator_to(*s));
    if (peak_ >= kTrimCrowd && connections_.size() <= peak_ / 2) {
      peak_ = connections_.size();
      trim = true;
    }
  }
  metrics::Move(metrics::Gauge::ConnectionsOpen, -1);
  if (trim) trimAfterCrowd(s->get_executor());
}

// glibc keeps the pages that many small frees leave inside its heaps (and
// a burst's buffers below its mmap threshold); malloc_trim gives the free
// ones back. A little later, so that the crowd's records have gone by then:
// they go when their last tasks end, after they left the table.
// One trim at a time for the whole process: the heaps are the process's.
void ServerReadWriter::trimAfterCrowd(const asio::io_context::executor_type& loop) {
  static std::atomic<bool> due{false};
  if (due.exchange(true)) return;
  auto timer = std::make_shared<asio::steady_timer>(loop, kTrimDelay);
  timer->async_wait([timer](boost::system::error_code) {
    due = false;
    ::malloc_trim(0);
  });
}

int ServerReadWriter::ConnectionSize() {
  // The table knows its size; walking it on every request would make
  // admission cost grow with the number of open connections.
  std::lock_guard lk(mu_);
  return static_cast<int>(connections_.size());
}

namespace {

// A close from the peer is logged and answered with its own code (nothing
// for 1005), as the protocol asks, before the teardown; without the answer
// a browser reports every clean close as abnormal.
asio::awaitable<Error> answerPeerClose(Conn* conn, int code) {
  logging::Logger().Debugf("close");
  // Best effort: the teardown follows whether the answer went out or not.
  (void)co_await conn->WriteControl(CloseMessage, FormatCloseMessage(code, ""), net::Clock::now() + std::chrono::seconds(1));
  co_return Error{};
}

}  // namespace

asio::awaitable<void> ServerReadWriter::HandleConnection(std::shared_ptr<Servlet> servlet,
                                                         server::ServletCtxPtr servletCtx,
                                                         std::shared_ptr<Conn> conn,
                                                         std::shared_ptr<const void> held) {
  auto session = std::make_shared<Session>(conn, Settings);
  // Runs on every way out, the frame's destruction included. The address
  // is asked again at the end: the connection keeps it after it closed.
  struct exitActions {
    ServerReadWriter* srw;
    std::shared_ptr<Servlet>& servlet;
    server::ServletCtxPtr& ctx;
    std::shared_ptr<Session>& session;
    std::shared_ptr<WaitGroup> wg;
    ~exitActions() {
      srw->remove(session.get());
      (void)session->Connection().Close();  // the session is over: only ErrClosed can come back
      servlet->OnDisconnect(ctx);
      logging::Logger().Infof("Client[{}] has been disconnected", session->Connection().RemoteAddr());
      if (wg) wg->Done();
    }
  } onExit{this, servlet, servletCtx, session, ServerStopWg};

  logging::Logger().Infof("Client[{}] has been connected", conn->RemoteAddr());
  add(session);
  servlet->OnConnect(servletCtx, conn);
  conn->SetCloseHandler([c = conn.get()](int code, std::string) { return answerPeerClose(c, code); });
  conn.reset();  // the session holds it

  // The servlet runs here, on this task; the read and write sides run only
  // while they have work. Whichever ends first stops the session, which
  // ends the others: the servlet's next wait gives none, the read in
  // progress is cut short, and the write side stops after its current write
  // (saying goodbye first when the server is shutting down).
  // A servlet that ends by an exception counts as ended: the exception is
  // logged and the connection torn down.
  session->start();
  std::exception_ptr failed;
  try {
    co_await servlet->Handle(servletCtx, session);
  } catch (...) {
    failed = std::current_exception();
  }
  if (failed) LogEndedByException(session->Connection(), "servlet", failed);
  session->stop();
  co_await session->finished();
}

}  // namespace qf::server::socket
