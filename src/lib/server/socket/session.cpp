// A session's hand-overs and its stop.
#include "lib/server/socket/session.hpp"

#include <deque>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "lib/server/socket/gather-conn.hpp"

namespace qf::server::socket {

// A writer waiting for the write side, in its own frame.
struct Session::sender {
  SharedMessagePtr message;
  sender* next = nullptr;
  HandlerRoom room;
  waiter<void(bool)> taken;
};

// With a bound on what a session queues: each entry in the order written,
// and who waits for it to be taken (none for Offer's bytes).
struct Session::boundedQueue {
  struct entry {
    SharedMessagePtr message;
    sender* writer;
  };
  std::deque<entry> entries;
  std::size_t bytes = 0;
};

namespace {
asio::io_context::executor_type loopOf(const asio::any_io_executor& ex) {
  const auto* loop = ex.target<asio::io_context::executor_type>();
  if (loop == nullptr) Fatal("session: the connection's executor is not an event loop's");
  return *loop;
}
}  // namespace

Session::Session(std::shared_ptr<Conn> conn, std::shared_ptr<const ReadWriteHandlers> settings)
    : conn_(std::move(conn)),
      settings_(std::move(settings)),
      loop_(loopOf(conn_->UnderlyingConn().get_executor())),
      gather_(dynamic_cast<GatherConn*>(&conn_->UnderlyingConn())) {}

Session::~Session() = default;

namespace {
// Never inside the caller's own step: a hand-over does not nest one
// coroutine's resumption in another's.
template <class Handler, class... Values>
void wake(const asio::io_context::executor_type& loop, Handler& w, Values&&... v) {
  if (!w) return;
  asio::post(loop, [h = std::move(w), ... v = std::forward<Values>(v)]() mutable { std::move(h)(std::move(v)...); });
}
}  // namespace

void Session::release(waiter<void(bool)>& w, bool v) { wake(loop_, w, v); }
void Session::release(waiter<void(std::optional<std::string>)>& w, std::optional<std::string> v) {
  wake(loop_, w, std::move(v));
}
void Session::release(waiter<void()>& w) { wake(loop_, w); }

// Not a coroutine: a servlet parked here waits in the parking operation's
// frame alone.
asio::awaitable<std::optional<std::string>> Session::Next() {
  if (stopped_ || held_) return takeHeld();
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<std::string>)>(
      [this](auto handler) { park(next_, nextRoom_, std::move(handler)); }, asio::use_awaitable);
}

asio::awaitable<std::optional<std::string>> Session::takeHeld() {
  if (stopped_ || !held_) co_return std::nullopt;
  std::optional<std::string> msg = std::move(held_);
  held_.reset();
  release(reader_, true);
  co_return msg;
}

bool Session::Offer(const SharedMessagePtr& m, bool more) {
  if (stopped_ || writeEnded_ || closing_) return false;
  if (!writing_) {
    takeIdle(m, more);
    return withinBound(0);
  }
  if (!Bounded()) return false;
  return enqueue(m, nullptr);
}

asio::awaitable<bool> Session::Write(std::string bytes) { return Write(NewSharedMessage(std::move(bytes))); }

asio::awaitable<bool> Session::Write(SharedMessagePtr m) {
  if (stopped_ || writeEnded_ || closing_) co_return false;
  if (!writing_) {
    takeIdle(std::move(m), false);
    co_return withinBound(0);
  }
  sender s{nullptr, nullptr, {}, {}};
  if (Bounded()) {
    // Queued in order with everything else; the writer still waits until
    // the write side takes it, so that a servlet is held up by its own
    // peer.
    if (!enqueue(std::move(m), &s)) co_return false;
  } else {
    s.message = std::move(m);
    linkWaiting(s);
  }
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [&s](auto handler) { park(s.taken, s.room, std::move(handler)); }, asio::use_awaitable);
}

bool Session::withinBound(std::size_t adding) {
  if (!Bounded()) return true;
  const std::size_t held = (queue_ ? queue_->bytes : 0) + writingBytes_ + adding;
  if (held <= static_cast<std::uint64_t>(settings_->MaxQueuedBytes)) return true;
  closeSlowConsumer(held);
  return false;
}

void Session::linkWaiting(sender& s) {
  if (queueTail_ != nullptr) {
    queueTail_->next = &s;
  } else {
    queueHead_ = &s;
  }
  queueTail_ = &s;
}

bool Session::enqueue(SharedMessagePtr m, sender* writer) {
  if (!withinBound(m->Size())) return false;
  if (!queue_) queue_ = std::make_unique<boundedQueue>();
  queue_->bytes += m->Size();
  queue_->entries.push_back({std::move(m), writer});
  return true;
}

bool Session::takeFromQueue(SharedMessagePtr& out) {
  if (!queue_ || queue_->entries.empty()) return false;
  auto& e = queue_->entries.front();
  out = std::move(e.message);
  queue_->bytes -= out->Size();
  if (e.writer != nullptr) release(e.writer->taken, true);
  queue_->entries.pop_front();
  return true;
}

void Session::dropQueue(bool keepTaken) {
  if (!queue_) return;
  std::deque<boundedQueue::entry> kept;
  std::size_t bytes = 0;
  for (auto& e : queue_->entries) {
    if (e.writer != nullptr) {
      release(e.writer->taken, false);
    } else if (keepTaken) {
      bytes += e.message->Size();
      kept.push_back(std::move(e));
    }
  }
  queue_->entries = std::move(kept);
  queue_->bytes = bytes;
}

// An idle write side keeps no queue.
void Session::freeQueue() {
  if (queue_ && queue_->entries.empty()) queue_.reset();
}

// What the write side takes counts as being written until it is.
bool Session::takeQueued(SharedMessagePtr& out) {
  if (stopped_) return false;
  if (!takeFromQueue(out)) {
    sender* s = queueHead_;
    if (s == nullptr) return false;
    queueHead_ = s->next;
    if (queueHead_ == nullptr) queueTail_ = nullptr;
    out = std::move(s->message);
    release(s->taken, true);
  }
  writingBytes_ += out->Size();
  return true;
}

void Session::releaseWaitingWriters() {
  while (sender* s = queueHead_) {
    queueHead_ = s->next;
    release(s->taken, false);
  }
  queueTail_ = nullptr;
}

bool Session::Close(int code, std::string_view reason) {
  if (code != CloseNoStatusReceived && !isValidReceivedCloseCode(code)) {
    Fatal(fmt::format("session: close code {} may not be sent", code));
  }
  if (stopped_ || writeEnded_ || closing_) return false;
  closing_ = std::make_unique<const std::string>(FormatCloseMessage(code, reason));
  // Writers still waiting would never be taken; what Offer queued was.
  releaseWaitingWriters();
  dropQueue(true);
  if (!writing_) startWriter(nullptr);
  return true;
}

namespace {
// A read in progress ends at once: the peer is not waited for.
void cutRead(Conn& conn) { conn.SetReadDeadline(net::Clock::now() - std::chrono::seconds(1)); }
}  // namespace

void Session::stop() {
  if (stopped_) return;
  stopped_ = true;
  ping_.Cancel();
  release(next_, std::optional<std::string>());
  if (reader_) {
    held_.reset();  // read, never taken: dropped
    release(reader_, false);
  }
  releaseWaitingWriters();
  dropQueue(false);
  cutRead(*conn_);
}

// So that a browser reconnects to another gateway at once instead of seeing
// an abnormal closure.
void Session::goAway() {
  Close(CloseGoingAway, "going away");
  stop();
}

asio::awaitable<void> Session::finished() {
  if (readEnded_ && !writing_) co_return;
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [this](auto handler) { park(finished_, std::move(handler)); }, asio::use_awaitable);
}

void Session::maybeFinished() {
  if (readEnded_ && !writing_) release(finished_);
}

}  // namespace qf::server::socket
