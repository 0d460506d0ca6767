#pragma once
// One served WebSocket connection as its servlet sees it: take the next
// message, write one, learn that the connection stopped. Behind it are the
// connection's read side and write side, which run only while they have
// something to do: an idle connection is its socket's pending readability
// wait, its ping's place on the loop's clock, and this record.
//
// Every hand-over waits for the other side, as a queue of capacity 0
// would: the read side reads the next message only once the servlet has
// taken the last one, and a writer waits until the write side takes its
// bytes. Once stopped, every wait ends at once and nothing more is taken.
#include <exception>
#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/intrusive/list_hook.hpp>

#include "lib/asio/asio.hpp"
#include "lib/asio/long-wait.hpp"
#include "lib/asio/loop-clock.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/server/socket/shared-message.hpp"
#include "lib/server/socket/socket-readwrite-settings.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

class GatherConn;

// Logs that one of a connection's tasks (read loop, write loop, servlet)
// ended by an exception, which counts as its ending.
void LogEndedByException(const Conn& conn, const char* task, const std::exception_ptr& e);

class Session final : public std::enable_shared_from_this<Session>, private InputListener {
 public:
  Session(std::shared_ptr<Conn> conn, std::shared_ptr<const ReadWriteHandlers> settings);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // The next message from the peer, as its payload (text and binary
  // alike), in order; none once the connection has stopped. Await it
  // where it is called: it looks at the session when called. One task
  // takes the messages (the servlet's Handle): a second waiting in Next at
  // the same time is not supported.
  asio::awaitable<std::optional<std::string>> Next();

  // Hands `bytes` to the write side, which sends them as one message: text
  // when they are valid UTF-8, else binary. True once the write side has
  // taken them; false when the connection stopped first (they are dropped).
  // Call it on the session's loop (get_executor); others hop there first.
  asio::awaitable<bool> Write(std::string bytes);
  // The same for a message shared with other sessions: the session keeps
  // a reference to it until it is written.
  asio::awaitable<bool> Write(SharedMessagePtr m);

  // Hands `m` to the write side without waiting, when the session bounds
  // what it holds (Bounded): true once queued behind what came before, from
  // Write and Offer alike; false when the connection stopped, or when `m`
  // would take what the session holds (the messages being written, whole,
  // and the queue) above its bound: the session is then closed as a slow
  // consumer (close code 1008, "slow consumer"). So a single message larger
  // than the bound goes out only when the socket takes it whole the moment
  // it is handed over. Without a bound it is Write's first step: true only
  // when the write side was idle and took `m` at once. `more`: another
  // Offer for this session follows at once, so a small `m` may wait for it
  // and both leave in one write. On the session's loop.
  bool Offer(const SharedMessagePtr& m, bool more = false);
  // Whether writers are given a bounded queue instead of waiting.
  bool Bounded() const { return settings_->MaxQueuedBytes > 0; }

  // Ends the connection with a close frame of `code` and `reason`, sent
  // behind every message the write side has taken (from Write, and from
  // Offer when bounded), in the order taken; writers still waiting get
  // false and nothing more is taken. The frame is given a second to go out,
  // then the connection stops. `code` is one a server may send (1000-1003,
  // 1007-1013, 3000-4999), or CloseNoStatusReceived for a close frame
  // without a payload; any other is a programming error and ends the
  // process. `reason` is cut to what a control frame holds, at a character
  // boundary (FormatCloseMessage). True when this call closes the session;
  // false when it was closing or stopped already, the first close standing.
  // On the session's loop; from elsewhere, post it there with the session:
  //   asio::post(s->get_executor(), [s] { s->Close(ClosePolicyViolation, "token expired"); });
  bool Close(int code, std::string_view reason);

  // Any thread (the central API's call queue asks whether a waiting call
  // is still wanted).
  bool Stopped() const { return stopped_.load(std::memory_order_relaxed); }
  Conn& Connection() { return *conn_; }
  asio::io_context::executor_type get_executor() const { return loop_; }

 private:
  friend class ServerReadWriter;
  struct sender;
  template <class Signature>
  using waiter = asio::any_completion_handler<Signature>;
  // Stores a parked coroutine's handler, in `room`. Not by assignment:
  // Asio 1.81's move assignment copies from an lvalue, which wraps the
  // handler in another one without end.
  template <class Signature, class Handler>
  static void park(waiter<Signature>& slot, HandlerRoom& room, Handler&& h) {
    waiter<Signature>(InRoom(room, std::forward<Handler>(h))).swap(slot);
  }
  // The same for a wait that comes once, at the end.
  template <class Signature, class Handler>
  static void park(waiter<Signature>& slot, Handler&& h) {
    waiter<Signature>(LongWait(std::forward<Handler>(h))).swap(slot);
  }

  // The connection service's part.
  void start();
  // Stops the connection once: every waiter is released, what is queued
  // is dropped, the read in progress is cut short, and the write side ends
  // after what it is writing (and a close frame, when one was asked for).
  void stop();
  // The server shuts down: the peer is told so, after the message being
  // written, and the connection stops.
  void goAway();
  // Resumes once the read side and the write side have both ended.
  asio::awaitable<void> finished();

  // Read side.
  // The wait keeps no reference: the connection's task holds the session
  // until the read side has ended, and the read side ends only after it.
  void waitForInput();
  void OnInput() override;
  asio::awaitable<void> readMessages(std::shared_ptr<Session> self);
  bool handToWaitingServlet(std::string& msg);
  asio::awaitable<bool> waitUntilTaken();
  void readSideEnded();
  // The message the read side holds, on the servlet's side of Next.
  asio::awaitable<std::optional<std::string>> takeHeld();

  // Write side.
  void schedulePing();
  static void pingTick(void* self);
  // An idle write side writes what the stream takes at once here, without
  // a task; true when that took `m` (the task finishes the rest, if any).
  bool writeNow(const SharedMessagePtr& m);
  // An idle write side takes `m`: written now, or by the write task.
  void takeIdle(SharedMessagePtr m, bool more);
  // Whether what the session holds is within its bound; otherwise it is
  // closed as a slow consumer.
  bool withinBound(std::size_t adding);
  // `first`: null for none.
  void startWriter(SharedMessagePtr first);
  asio::awaitable<void> writeMessages(std::shared_ptr<Session> self, SharedMessagePtr first);
  asio::awaitable<Error> writeQueued(SharedMessagePtr first);
  asio::awaitable<Error> sendBatch(SharedMessagePtr first);
  asio::awaitable<Error> send(const SharedMessagePtr& m);
  // `m` is no longer being written: sent, unless `err`.
  void written(const SharedMessage& m, const Error& err);
  void countSent(std::size_t bytes);
  asio::awaitable<Error> ping();
  bool takeQueued(SharedMessagePtr& out);
  void linkWaiting(sender& s);
  // The bounded queue: false (and the session closed) when `m` would take
  // what the session holds above its bound. `writer` waits until `m` is
  // taken.
  bool enqueue(SharedMessagePtr m, sender* writer);
  bool takeFromQueue(SharedMessagePtr& out);
  void closeSlowConsumer(std::size_t queued);
  void releaseWaitingWriters();
  // Empties the bounded queue; writers waiting in it get false, and with
  // `keepTaken` the bytes of Offer stay (they were taken).
  void dropQueue(bool keepTaken);
  void freeQueue();
  void writeSideEnded(const Error& err);
  void setWriteDeadline();

  void maybeFinished();
  // Wakes a waiter, if any, through the loop.
  void release(waiter<void(bool)>& w, bool v);
  void release(waiter<void(std::optional<std::string>)>& w, std::optional<std::string> v);
  void release(waiter<void()>& w);

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<const ReadWriteHandlers> settings_;
  // The connection's loop as itself: a wake is posted to it many times a
  // second, which through the type-erased executor costs a copy each time.
  asio::io_context::executor_type loop_;
  GatherConn* gather_;

  // A message read and waiting for the servlet, and the read side parked
  // with it; or the servlet parked in Next.
  std::optional<std::string> held_;
  HandlerRoom readerRoom_;
  waiter<void(bool)> reader_;
  HandlerRoom nextRoom_;
  waiter<void(std::optional<std::string>)> next_;

  // Written on the loop only; atomic for Stopped's readers elsewhere.
  std::atomic<bool> stopped_{false};
  bool readEnded_ = false;
  bool writing_ = false;
  bool writeEnded_ = false;
  bool pingDue_ = false;
  // The connection holds the rest of a message, for the write task to
  // finish first.
  bool finishing_ = false;
  // The close frame's payload, from Close on: the write side sends it once
  // it has written what it took.
  std::unique_ptr<const std::string> closing_;
  // The bytes of the messages the write side has taken and not finished
  // writing; they count against the bound with the queue.
  std::size_t writingBytes_ = 0;
  // Writers waiting for the write side, first come first: each lives in
  // its writer's frame.
  sender* queueHead_ = nullptr;
  sender* queueTail_ = nullptr;
  // With a bound: everything written, in order, while the write side is
  // busy; made when first needed and dropped when the write side goes idle.
  struct boundedQueue;
  std::unique_ptr<boundedQueue> queue_;
  LoopClock::Entry ping_{&Session::pingTick, this};

  waiter<void()> finished_;

  // Its place in the server's table of connections.
  using TableHook = boost::intrusive::list_member_hook<>;
  TableHook tableHook_;
};

}  // namespace qf::server::socket
