#pragma once
// The connection service: serves one upgraded connection with a read loop,
// a write loop and the servlet's Handle, which exchange whole messages over
// hand-over queues, and tears it down when any of them ends or the server
// stops.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/asio/asio.hpp"
#include "lib/net/net-conn.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/servlet-context.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/server/socket/readwrite-handler.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

// The per-connection queues. All live on the connection's loop and are made
// with capacity 0, so every send waits until a receiver takes the value.
// Closing a queue makes every receive complete with channel_closed.
//
// stop: only ever closed; the servlet-done queue: one value or a close.
//
// A queue that never buffers must not pay for an element store: the default
// std::deque allocates about 600 bytes per queue when it is made, which is
// several KiB per idle connection; std::list allocates nothing until used.
template <class... Signatures>
struct handOverTraits : asio::experimental::channel_traits<Signatures...> {
  template <class... NewSignatures>
  struct rebind {
    using other = handOverTraits<NewSignatures...>;
  };
  template <class Element>
  struct container {
    using type = std::list<Element>;
  };
};
template <class Signature>
using HandOverChan = asio::experimental::basic_channel<asio::any_io_executor, handOverTraits<>, Signature>;

using SignalChan = HandOverChan<void(boost::system::error_code)>;
using StopChan = SignalChan;
using DoneChan = SignalChan;
// Whole messages: the read queue (read loop to servlet) and the write queue
// (servlet and others to the write loop). Senders on another loop move to
// the connection's executor first.
using MessageChan = HandOverChan<void(boost::system::error_code, std::string)>;
// The read-done and write-done queues: the loop's last error, or none.
using ResultChan = HandOverChan<void(boost::system::error_code, Error)>;

// Hands `msg` to whoever receives on `to` unless `stop` closes first; false
// when stopped. The wait for a receiver that is not there yet: callers try
// try_send first, so a receiver already waiting costs no coroutine. Every
// sender must watch the stop queue, since once the other side has ended
// nobody takes from its queue any more.
asio::awaitable<bool> HandOver(StopChan& stop, MessageChan& to, std::string msg);

// The server's stop queue: closed once when the server shuts down, watched
// by every connection on every loop.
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
  using waiter = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  std::mutex mu_;
  std::int64_t count_ = 0;
  std::vector<std::shared_ptr<waiter>> waiters_;
};

// What the connection service knows of a servlet.
class Servlet {
 public:
  virtual ~Servlet() = default;
  // Lifecycle hooks, on the server's task.
  virtual asio::awaitable<void> Destroy(::qf::server::ServerCtxPtr serverCtx) = 0;
  // Runs for the life of the connection. Must return once `stop` is closed,
  // and signal `done` exactly once (one value or a close) as it returns.
  virtual asio::awaitable<void> Handle(::qf::server::ServletCtxPtr servletCtx, std::shared_ptr<StopChan> stop,
                                       std::shared_ptr<DoneChan> done, std::shared_ptr<MessageChan> read,
                                       std::shared_ptr<MessageChan> write) = 0;
  virtual asio::awaitable<Error> Init(::qf::server::ServerCtxPtr serverCtx) = 0;
  // On the connection's loop: before any message, and after everything of
  // the connection has ended.
  virtual void OnConnect(::qf::server::ServletCtxPtr servletCtx, std::shared_ptr<Conn> conn) = 0;
  virtual void OnDisconnect(::qf::server::ServletCtxPtr servletCtx) = 0;
  virtual asio::awaitable<Error> OnStart(::qf::server::ServerCtxPtr serverCtx) = 0;
  virtual asio::awaitable<void> OnStop(::qf::server::ServerCtxPtr serverCtx) = 0;
  virtual ::qf::server::ServletCtxPtr ServletCtx(::qf::server::ServerCtxPtr serverCtx) = 0;
};

class ServerReadWriter {
 public:
  // Filled by the web server before serving.
  std::shared_ptr<const ReadWriteHandler> ReadwriteHandler;
  std::shared_ptr<ServerStopQueue> ServerStopChan;
  std::shared_ptr<WaitGroup> ServerStopWg;

  // Serves `conn` until it ends; the caller has added one to ServerStopWg,
  // which this marks done as it returns. Runs on the connection's loop.
  asio::awaitable<void> HandleConnection(std::shared_ptr<Servlet> servlet, ::qf::server::ServletCtxPtr servletCtx,
                                         std::shared_ptr<Conn> conn);

  // The connections being served, counted now.
  int ConnectionSize();

  // Closes the raw connection of every connection being served, on its own
  // loop, so that its teardown does not wait for the peer.
  void CloseAll();

 private:
  void add(const std::shared_ptr<Conn>& c);
  void remove(Conn* c);

  // Shared by every loop.
  std::mutex mu_;
  // The value stands for "present"; it is also how CloseAll reaches a
  // connection without keeping it alive.
  struct entry {
    std::weak_ptr<Conn> conn;
    asio::any_io_executor loop;
  };
  std::unordered_map<Conn*, entry> connections_;
};

// What the write loop holds back at most while it gathers a burst of
// messages into one write: beyond it the burst is flushed, so a peer that
// does not read is held by TCP back-pressure instead of by our memory.
inline constexpr std::size_t kWriteBatchBytes = 16 * 1024;

// The two loops, each run as a task of its own on the connection's loop.
// Whoever closes the stop queue calls cutRead right after, so that a read in
// progress ends without waiting for the peer.
asio::awaitable<void> connReadHandler(std::shared_ptr<const ReadWriteHandler> h, std::shared_ptr<Conn> conn,
                                      std::shared_ptr<StopChan> stop, std::shared_ptr<ResultChan> readDone,
                                      std::shared_ptr<MessageChan> read);
asio::awaitable<void> connWriteHandler(std::shared_ptr<const ReadWriteHandler> h, std::shared_ptr<Conn> conn,
                                       std::shared_ptr<StopChan> stop, std::shared_ptr<ResultChan> writeDone,
                                       std::shared_ptr<MessageChan> write);
void cutRead(Conn& conn);

}  // namespace qf::server::socket
