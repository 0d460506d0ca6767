// A session's read side and write side. Neither is a task while it has
// nothing to do: the read side is a readability wait until input arrives,
// the write side exists while something is queued or due.
#include <chrono>
#include <exception>
#include <utility>

#include <boost/asio/post.hpp>

#include "lib/logging/logging.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/gather-conn.hpp"
#include "lib/server/socket/server-readwriter.hpp"
#include "lib/server/socket/session.hpp"

namespace qf::server::socket {

using std::chrono::nanoseconds;

namespace {

// Turns the write side gives the read side and the servlet to bring the
// next message of a burst before the burst is sent.
constexpr int kBurstSpins = 8;

constexpr auto closeReplyWait = std::chrono::seconds(1);

net::Deadline after(nanoseconds d) {
  return net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(d);
}

bool isTimeout(const Error& err) {
  const auto* ne = err.As<NetError>();
  return ne != nullptr && ne->Timeout();
}

// What an exception that ended a task says.
std::string whatOf(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
  }
  return "unknown exception";
}

}  // namespace

void LogEndedByException(const Conn& conn, const char* task, const std::exception_ptr& e) {
  logging::Logger().Errorf("Client[{}] {} ended by an exception: {}", conn.RemoteAddr(), task, whatOf(e));
}

// ---------------------------------------------------------------------------
// Read side

void Session::start() {
  const ReadWriteHandlers& h = *settings_;
  if (h.Base.MaxMessageSize > 0) conn_->SetReadLimit(h.Base.MaxMessageSize);
  if (h.Base.ReadTimeout.count() > 0) conn_->SetReadDeadline(after(h.Base.ReadTimeout));
  // Every pong extends the read deadline, until the connection stops: then
  // a pong must not undo the cut of the read. The handler runs inside
  // ReadMessage, while this session is alive, and goes with the read side.
  conn_->SetReturnWhenIdle(true);
  conn_->SetPongHandler([this](std::string) -> asio::awaitable<Error> {
    if (!stopped_) conn_->SetReadDeadline(after(settings_->PongTimeout));
    co_return Error{};
  });
  schedulePing();
  waitForInput();
}

void Session::waitForInput() { conn_->WhenInput(*this); }

void Session::OnInput() {
  if (stopped_) {
    readSideEnded();
    return;
  }
  auto self = shared_from_this();
  asio::co_spawn(get_executor(), readMessages(self), [self](std::exception_ptr e) {
    if (!e) return;
    LogEndedByException(*self->conn_, "read loop", e);
    self->readSideEnded();
  });
}

// Reads while input keeps coming, then goes back to the readability wait.
// Ends on the first failed read: a close from the peer, a protocol error,
// a message above the limit, a passed deadline, a network error.
asio::awaitable<void> Session::readMessages(std::shared_ptr<Session> self) {
  while (!stopped_) {
    ReadMessageResult m;
    if (!conn_->TryReadMessage(m)) m = co_await conn_->ReadMessage();
    if (stopped_) break;  // a message read meanwhile is dropped
    if (m.err) {
      // Only a passed deadline ends a read with a time-out here: the cut of
      // a stopped connection was seen above.
      if (isTimeout(m.err)) metrics::Add(metrics::Counter::PongTimeouts);
      break;
    }
    // NoFrame: a pong, or a ping answered, and nothing more has arrived.
    if (m.messageType != NoFrame) {
      metrics::Add(metrics::Counter::MessagesIn);
      metrics::Add(metrics::Counter::BytesIn, m.data.size());
      if (!handToWaitingServlet(m.data)) {
        if (!co_await waitUntilTaken()) break;
      }
      if (stopped_) break;
    }
    if (!conn_->InputReady()) {
      waitForInput();
      co_return;
    }
  }
  readSideEnded();
}

// A servlet already waiting takes the message at once; otherwise the read
// side holds it and waits until the servlet takes it (true) or the
// connection stops (false).
bool Session::handToWaitingServlet(std::string& msg) {
  if (next_) {
    release(next_, std::optional<std::string>(std::move(msg)));
    return true;
  }
  held_ = std::move(msg);
  return false;
}

// Not a coroutine: the read side waits in the parking operation's frame.
asio::awaitable<bool> Session::waitUntilTaken() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
      [this](auto handler) { park(reader_, readerRoom_, std::move(handler)); }, asio::use_awaitable);
}

void Session::readSideEnded() {
  if (readEnded_) return;
  readEnded_ = true;
  conn_->SetPongHandler(nullptr);
  stop();
  maybeFinished();
}

// ---------------------------------------------------------------------------
// Write side

// A period that is not positive would tick without pause; it means no
// pings. A tick that came late is not made up: the next is one period on.
void Session::schedulePing() {
  const auto period = std::chrono::duration_cast<net::Clock::duration>(nanoseconds(settings_->PingPeriod));
  if (period.count() > 0) ping_.Set(get_executor(), net::Clock::now() + period);
}

void Session::pingTick(void* p) {
  auto* s = static_cast<Session*>(p);
  if (s->stopped_ || s->writeEnded_) return;
  s->schedulePing();
  // A busy write side takes it before its next batch; ticks that come
  // meanwhile are one.
  s->pingDue_ = true;
  if (!s->writing_) s->startWriter(nullptr);
}

// Only when no burst is on its way: while the reader still has input, the
// write task gathers what follows into one write.
bool Session::writeNow(const SharedMessagePtr& m) {
  if (pingDue_ || (gather_ != nullptr && !gather_->ReaderWaiting())) return false;
  setWriteDeadline();
  Error err;
  switch (conn_->TryWriteShared(m, err)) {
    case Conn::WriteStart::NotStarted:
      return false;
    case Conn::WriteStart::Started:
      // Counted as sent once the socket took its first part; held until
      // the write task has written the rest.
      countSent(m->Size());
      writingBytes_ += m->Size();
      finishing_ = true;
      startWriter(nullptr);
      return true;
    case Conn::WriteStart::Written:
      break;
  }
  if (err) {
    writeSideEnded(err);
    maybeFinished();
  } else {
    countSent(m->Size());
  }
  return true;
}

// A small message with another one for this session right behind it is
// held back, to go out with it in one write.
void Session::takeIdle(SharedMessagePtr m, bool more) {
  const bool hold = more && gather_ != nullptr && gather_->Held() + m->Size() < kWriteBatchBytes;
  if (hold) gather_->Hold(true);
  const bool now = writeNow(m);
  if (hold) gather_->Hold(false);
  if (!now) startWriter(std::move(m));
}

void Session::startWriter(SharedMessagePtr first) {
  writing_ = true;
  if (first) writingBytes_ += first->Size();
  auto self = shared_from_this();
  asio::co_spawn(get_executor(), writeMessages(self, std::move(first)), [self](std::exception_ptr e) {
    if (!e) return;
    LogEndedByException(*self->conn_, "write loop", e);
    self->writing_ = false;
    self->writingBytes_ = 0;
    self->writeSideEnded(Error{});
    self->maybeFinished();
  });
}

asio::awaitable<void> Session::writeMessages(std::shared_ptr<Session> self, SharedMessagePtr first) {
  Error err = co_await writeQueued(std::move(first));
  writingBytes_ = 0;
  bool ended = static_cast<bool>(err);
  // Bounded like the answer to a peer's close: a peer that does not read
  // cannot hold the close, nor a shutdown, up. It fails harmlessly when a
  // close already went out (the answer to the peer's).
  if (!err && closing_) {
    ended = true;
    (void)co_await conn_->WriteControl(CloseMessage, *closing_, net::Clock::now() + closeReplyWait);
  }
  writing_ = false;
  if (ended) writeSideEnded(err);
  freeQueue();
  maybeFinished();
}

// Writes until nothing is queued or due, the connection stops, or a write
// fails (that failure).
asio::awaitable<Error> Session::writeQueued(SharedMessagePtr first) {
  if (std::exchange(finishing_, false)) {
    if (Error e = co_await conn_->FinishWrite()) co_return e;
    writingBytes_ = 0;  // the write side held nothing else
  }
  for (;;) {
    // A due ping goes first, whatever the load: the deadline the last ping
    // set stays on every data write until the next one refreshes it.
    if (pingDue_ && !stopped_) {
      pingDue_ = false;
      if (Error e = co_await ping()) co_return e;
    }
    // Bytes a writer was told were taken are written even when the
    // connection stopped meanwhile.
    SharedMessagePtr msg = std::move(first);
    if (!msg && !takeQueued(msg)) co_return Error{};
    if (Error e = co_await sendBatch(std::move(msg))) co_return e;
  }
}

// The message being written gives up within the close's deadline if the
// peer still does not read; then the close frame goes out, if it can, and
// the connection is dropped.
void Session::closeSlowConsumer(std::size_t queued) {
  logging::Logger().Warnf("Client[{}] is too slow: {} bytes queued", conn_->RemoteAddr(), queued);
  metrics::Add(metrics::Counter::SlowConsumerCloses);
  Close(ClosePolicyViolation, "slow consumer");
  // The connection applies its deadline as each frame starts; the frame
  // already stuck needs it on the socket itself.
  const net::Deadline giveUp = net::Clock::now() + closeReplyWait;
  conn_->SetWriteDeadline(giveUp);
  conn_->UnderlyingConn().SetWriteDeadline(giveUp);
  stop();
}

void Session::writeSideEnded(const Error& err) {
  writeEnded_ = true;
  if (isTimeout(err)) metrics::Add(metrics::Counter::WriteTimeouts);
  stop();
}

// A message gets its own deadline with a write time-out. Without one it
// keeps the deadline the last ping set; before any ping has set one, it
// gets the one a ping would set, so that a peer that stops reading at once
// cannot hold the write side, and the ping waiting behind it, for ever.
void Session::setWriteDeadline() {
  nanoseconds d = settings_->Base.WriteTimeout;
  if (d.count() <= 0 && conn_->WriteDeadline() == net::kNoDeadline) d = settings_->PingTimeout;
  if (d.count() > 0) conn_->SetWriteDeadline(after(d));
}

// A ping with no payload under the ping time-out. A peer that has not yet
// been given a read deadline gets one now, so that one that never answers
// is dropped; every pong then extends it.
asio::awaitable<Error> Session::ping() {
  const net::Deadline sent = net::Clock::now();
  conn_->SetWriteDeadline(sent + std::chrono::duration_cast<net::Clock::duration>(settings_->PingTimeout));
  if (Error e = co_await conn_->WriteMessage(PingMessage, "")) co_return e;
  if (conn_->ReadDeadline() == net::kNoDeadline)
    conn_->SetReadDeadline(sent + std::chrono::duration_cast<net::Clock::duration>(settings_->PongTimeout));
  co_return Error{};
}

// Sends `first` and the messages that follow it closely. While the reader
// still has input the next message is probably a few steps away: yield a
// few times for it and hold the frames, so that a burst leaves in one
// write, at most kWriteBatchBytes at a time.
asio::awaitable<Error> Session::sendBatch(SharedMessagePtr first) {
  SharedMessagePtr msg = std::move(first);
  Error err;
  if (gather_ != nullptr) {
    // Only small messages are held: a held frame is copied.
    while (!err && gather_->Held() + msg->Size() < kWriteBatchBytes) {
      SharedMessagePtr next;
      bool more = takeQueued(next);
      for (int spins = 0; !more && spins < kBurstSpins && !gather_->ReaderWaiting() && !stopped_; ++spins) {
        co_await asio::post(loop_, asio::use_awaitable);
        more = takeQueued(next);
      }
      if (!more) break;
      gather_->Hold(true);
      err = co_await send(msg);
      written(*msg, err);
      msg = std::move(next);
    }
    gather_->Hold(false);
  }
  if (err) co_return err;
  err = co_await send(msg);
  written(*msg, err);
  co_return err;
}

// One message, in the frame its head was built for. Not a coroutine: the
// write is awaited in the caller's frame, which holds the message.
asio::awaitable<Error> Session::send(const SharedMessagePtr& m) {
  setWriteDeadline();
  return conn_->WriteShared(m);
}

void Session::written(const SharedMessage& m, const Error& err) {
  writingBytes_ -= m.Size();
  if (!err) countSent(m.Size());
}

void Session::countSent(std::size_t bytes) {
  metrics::Add(metrics::Counter::MessagesOut);
  metrics::Add(metrics::Counter::BytesOut, bytes);
}

}  // namespace qf::server::socket
