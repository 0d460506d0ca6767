#pragma once
// The connection service: serves one upgraded connection as a Session (its
// read side, its write side and the servlet's Handle, which exchange whole
// messages by hand-over) and tears it down when any of them ends or the
// server stops.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/intrusive/list.hpp>

#include "lib/asio/asio.hpp"
#include "lib/net/net-conn.hpp"
#include "lib/server/lifecycle.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/servlet-context.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/server/socket/socket-readwrite-settings.hpp"
#include "lib/server/socket/session.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

// The server's stop queue: closed once when the server shuts down.
using ServerStopQueue = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// A wait counter that can be waited on from a coroutine on any loop.
class WaitGroup {
 public:
  void Add(std::int64_t n = 1);
  void Done();
  std::int64_t Count();
  // Resumes when the count is zero (true) or at `deadline` (false);
  // net::kNoDeadline waits for as long as it takes.
  asio::awaitable<bool> Wait(net::Deadline deadline = net::kNoDeadline);

 private:
  // A waiting task: the channel Done closes to wake it, and a hold on its
  // loop, let go by whoever takes the waiter out of the list once done with
  // it. Done wakes the loop from another thread: without the hold the woken
  // task could end, its loop run out of work and be destroyed while Done's
  // thread is still signalling it.
  struct waiter {
    explicit waiter(const asio::any_io_executor& ex);
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    asio::executor_work_guard<asio::any_io_executor> hold;
  };
  std::mutex mu_;
  std::int64_t count_ = 0;
  std::vector<std::shared_ptr<waiter>> waiters_;
};

// What the connection service knows of a servlet; the server runs its
// lifecycle hooks.
class Servlet : public server::Lifecycle {
 public:
  // The connection's message loop, run for the life of the connection:
  // take each message with `co_await session->Next()` until it gives none
  // (the connection stopped), answer with `co_await session->Write(bytes)`.
  // Returning ends the connection.
  virtual asio::awaitable<void> Handle(server::ServletCtxPtr servletCtx, std::shared_ptr<Session> session) = 0;
  // On the connection's loop: before any message, and after everything of
  // the connection has ended.
  virtual void OnConnect(server::ServletCtxPtr servletCtx, std::shared_ptr<Conn> conn) = 0;
  virtual void OnDisconnect(server::ServletCtxPtr servletCtx) = 0;
  virtual server::ServletCtxPtr ServletCtx(server::ServerCtxPtr serverCtx) = 0;
};

class ServerReadWriter {
 public:
  // Filled by the web server before serving; read, never written, by every
  // connection.
  std::shared_ptr<const ReadWriteHandlers> Settings;
  std::shared_ptr<ServerStopQueue> ServerStopChan;
  std::shared_ptr<WaitGroup> ServerStopWg;

  // Serves `conn` until it ends; the caller has added one to ServerStopWg,
  // which this marks done as it returns. Runs on the connection's loop.
  // `held` is kept until then.
  asio::awaitable<void> HandleConnection(std::shared_ptr<Servlet> servlet, server::ServletCtxPtr servletCtx,
                                         std::shared_ptr<Conn> conn, std::shared_ptr<const void> held = nullptr);

  // The connections being served, counted now.
  int ConnectionSize();

  // Stops every connection being served, on its own loop: each tells its
  // peer it is going away. Whoever closes ServerStopChan calls it right
  // after; a connection that starts later stops at once.
  void StopAll();

  // Closes the raw connection of every connection being served, on its own
  // loop, so that its teardown does not wait for the peer.
  void CloseAll();

 private:
  void add(const std::shared_ptr<Session>& s);
  void remove(Session* s);
  // Once the table has shrunk to half its size since it was last this
  // small, by a crowd of sessions, the memory they leave is given back.
  void trimAfterCrowd(const asio::io_context::executor_type& loop);
  template <class Action>
  void onEachLoop(Action action);

  // Shared by every loop.
  std::mutex mu_;
  // The sessions being served, linked through their own records; a session
  // leaves before it is destroyed, so each one here is alive.
  boost::intrusive::list<Session, boost::intrusive::member_hook<Session, Session::TableHook, &Session::tableHook_>>
      connections_;
  std::size_t peak_ = 0;  // the most sessions open since the last trim
};

// What the write side holds back at most while it gathers a burst of
// messages into one write: beyond it the burst is flushed, so a peer that
// does not read is held by TCP back-pressure instead of by our memory.
inline constexpr std::size_t kWriteBatchBytes = 16 * 1024;

}  // namespace qf::server::socket
