#include "lib/server/socket/server-readwriter.hpp"

#include <boost/asio/bind_executor.hpp>

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/logging/logging.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/server/socket/conn-error.hpp"

namespace qf::server::socket {

namespace ex = asio::experimental;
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
  for (auto& w : wake) w->close();
}

std::int64_t WaitGroup::Count() {
  std::lock_guard lk(mu_);
  return count_;
}

asio::awaitable<bool> WaitGroup::Wait(net::Deadline deadline) {
  auto exec = co_await asio::this_coro::executor;
  auto w = std::make_shared<waiter>(exec, 0);
  {
    std::lock_guard lk(mu_);
    if (count_ == 0) co_return true;
    waiters_.push_back(w);
  }
  if (deadline == net::kNoDeadline) {
    co_await w->async_receive(asio::as_tuple(asio::use_awaitable));
    co_return true;
  }
  asio::steady_timer timer(exec, deadline);
  // Done() may come from any loop: the wake-up is brought back here, so the
  // timer is cancelled on its own loop.
  auto [order, ec1, ec2] = co_await ex::make_parallel_group(asio::bind_executor(exec, w->async_receive(asio::deferred)),
                                                            timer.async_wait(asio::deferred))
                               .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (ec1 == ex::error::channel_closed) co_return true;
  std::lock_guard lk(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  co_return count_ == 0;
}

void ServerReadWriter::add(const std::shared_ptr<Conn>& c) {
  {
    std::lock_guard lk(mu_);
    connections_[c.get()] = entry{c, c->UnderlyingConn().get_executor()};
  }
  metrics::Move(metrics::Gauge::ConnectionsOpen, 1);
}

void ServerReadWriter::CloseAll() {
  std::vector<entry> open;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, e] : connections_) open.push_back(e);
  }
  // Only the connection's own loop touches it.
  for (auto& e : open) {
    asio::post(e.loop, [w = std::move(e.conn)] {
      if (auto c = w.lock()) c->UnderlyingConn().Close();
    });
  }
}

void ServerReadWriter::remove(Conn* c) {
  {
    std::lock_guard lk(mu_);
    if (connections_.erase(c) == 0) return;
  }
  metrics::Move(metrics::Gauge::ConnectionsOpen, -1);
}

int ServerReadWriter::ConnectionSize() {
  // The table knows its size; walking it on every request would make
  // admission cost grow with the number of open connections.
  std::lock_guard lk(mu_);
  return static_cast<int>(connections_.size());
}

namespace {

constexpr auto closeReplyWait = std::chrono::seconds(1);

// Sent to every connection when the server shuts down, so that a browser
// reconnects to another gateway at once instead of seeing an abnormal
// closure. Bounded like the answer to a peer's close: a peer that does not
// read cannot hold the shutdown up, and the shutdown's deadline closes the
// raw connection under a write still pending.
asio::awaitable<void> sayGoingAway(Conn* conn) {
  co_await conn->WriteControl(CloseMessage, FormatCloseMessage(CloseGoingAway, "going away"),
                              net::Clock::now() + closeReplyWait);
}

// The end of a loop, in a frame of its own (as the waits below), so that an
// idle connection's frame keeps no room for its error.
asio::awaitable<bool> endedWithoutError(ResultChan& done) {
  auto [ec, err] = co_await done.async_receive(asio::as_tuple(asio::use_awaitable));
  co_return !err;
}

// A close from the peer is logged and answered with its own code (nothing
// for 1005), as the protocol asks, before the teardown; without the answer
// a browser reports every clean close as abnormal.
asio::awaitable<Error> answerPeerClose(Conn* conn, int code) {
  logging::Logger().Debugf("close");
  co_await conn->WriteControl(CloseMessage, FormatCloseMessage(code, ""), net::Clock::now() + closeReplyWait);
  co_return Error{};
}

// The completion of one of a connection's tasks. A task that ends by an
// exception never sends its done signal: the exception is logged and the
// done queue closed instead, which counts as the task's ending, so the
// teardown still runs.
// `conn` outlives the handler's report: the connection is torn down only
// after the done signal.
template <class Chan>
auto reportsEnd(std::shared_ptr<Chan> done, const Conn* conn, const char* task) {
  return [done = std::move(done), conn, task](std::exception_ptr e) {
    if (!e) return;
    std::string what = "unknown exception";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    logging::Logger().Errorf("Client[{}] {} ended by an exception: {}", conn->RemoteAddr(), task, what);
    done->close();
  };
}

// Which of the three ended. A signal counts once taken: a value, or a close
// of the servlet-done queue.
struct firstDone {
  bool read = false, write = false, servlet = false;
};

bool taken(const error_code& ec) { return !ec || ec == ex::error::channel_closed; }

// The waits live in frames of their own, one per form, so that the
// connection's frame does not keep room for both forms while it is idle.
asio::awaitable<firstDone> waitFirst(ResultChan& readDone, ResultChan& writeDone, DoneChan& servletDone,
                                     ServerStopQueue& serverStop) {
  // The server's stop queue is shared by every loop: its completion must
  // come back to this connection's loop, or the group would cancel this
  // loop's queues from another thread.
  auto here = co_await asio::this_coro::executor;
  auto [order, e1, v1, e2, v2, e3, e4] =
      co_await ex::make_parallel_group(readDone.async_receive(asio::deferred), writeDone.async_receive(asio::deferred),
                                       servletDone.async_receive(asio::deferred),
                                       asio::bind_executor(here, serverStop.async_receive(asio::deferred)))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  co_return firstDone{taken(e1), taken(e2), taken(e3)};
}

asio::awaitable<firstDone> waitFirst(ResultChan& readDone, ResultChan& writeDone, DoneChan& servletDone) {
  auto [order, e1, v1, e2, v2, e3] =
      co_await ex::make_parallel_group(readDone.async_receive(asio::deferred), writeDone.async_receive(asio::deferred),
                                       servletDone.async_receive(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  co_return firstDone{taken(e1), taken(e2), taken(e3)};
}

}  // namespace

asio::awaitable<void> ServerReadWriter::HandleConnection(std::shared_ptr<Servlet> servlet,
                                                         ::qf::server::ServletCtxPtr servletCtx,
                                                         std::shared_ptr<Conn> conn) {
  const std::string addr = conn->RemoteAddr();
  // Runs on every way out, the frame's destruction included.
  struct exitActions {
    ServerReadWriter* srw;
    std::shared_ptr<Servlet>& servlet;
    ::qf::server::ServletCtxPtr& ctx;
    std::shared_ptr<Conn>& conn;
    const std::string& addr;
    std::shared_ptr<WaitGroup> wg;
    ~exitActions() {
      srw->remove(conn.get());
      conn->Close();
      servlet->OnDisconnect(ctx);
      logging::Logger().Infof("Client[{}] has been disconnected", addr);
      if (wg) wg->Done();
    }
  } onExit{this, servlet, servletCtx, conn, addr, ServerStopWg};

  logging::Logger().Infof("Client[{}] has been connected", addr);
  add(conn);
  servlet->OnConnect(servletCtx, conn);
  conn->SetCloseHandler([c = conn.get()](int code, std::string) { return answerPeerClose(c, code); });

  auto exec = co_await asio::this_coro::executor;
  auto stop = std::make_shared<StopChan>(exec, 0);
  auto servletDone = std::make_shared<DoneChan>(exec, 0);
  auto read = std::make_shared<MessageChan>(exec, 0);
  auto write = std::make_shared<MessageChan>(exec, 0);
  auto readDone = std::make_shared<ResultChan>(exec, 0);
  auto writeDone = std::make_shared<ResultChan>(exec, 0);

  asio::co_spawn(exec, connReadHandler(ReadwriteHandler, conn, stop, readDone, read),
                 reportsEnd(readDone, conn.get(), "read loop"));
  asio::co_spawn(exec, connWriteHandler(ReadwriteHandler, conn, stop, writeDone, write),
                 reportsEnd(writeDone, conn.get(), "write loop"));
  asio::co_spawn(exec, servlet->Handle(servletCtx, stop, servletDone, read, write),
                 reportsEnd(servletDone, conn.get(), "servlet"));

  // Not a conditional expression: GCC 12 miscompiles co_await inside one.
  firstDone got;
  if (ServerStopChan) {
    got = co_await waitFirst(*readDone, *writeDone, *servletDone, *ServerStopChan);
  } else {
    got = co_await waitFirst(*readDone, *writeDone, *servletDone);
  }
  const bool gotRead = got.read, gotWrite = got.write, gotServlet = got.servlet;
  // None of the three ended: the server's stop woke the wait.
  const bool serverStopped = !gotRead && !gotWrite && !gotServlet;
  stop->close();
  cutRead(*conn);
  // The write loop ends first, so that the close frame of a shutdown
  // follows the last message it wrote.
  bool writeEndedClean = true;
  if (!gotWrite) writeEndedClean = co_await endedWithoutError(*writeDone);
  if (serverStopped && writeEndedClean) co_await sayGoingAway(conn.get());
  if (!gotRead) co_await readDone->async_receive(asio::as_tuple(asio::use_awaitable));
  if (!gotServlet) co_await servletDone->async_receive(asio::as_tuple(asio::use_awaitable));
}

}  // namespace qf::server::socket
