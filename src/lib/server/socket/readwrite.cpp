// The read loop and the write loop of one connection.
#include <chrono>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/metrics/metrics.hpp"
#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/gather-conn.hpp"
#include "lib/server/socket/server-readwriter.hpp"

namespace qf::server::socket {

namespace ex = asio::experimental;
using boost::system::error_code;
using std::chrono::nanoseconds;

namespace {

// Turns the write loop gives the read loop and the servlet to bring the
// next message of a burst before the burst is sent.
constexpr int kBurstSpins = 8;

net::Deadline after(net::Deadline from, nanoseconds d) {
  return from + std::chrono::duration_cast<net::Clock::duration>(d);
}
net::Deadline after(nanoseconds d) { return after(net::Clock::now(), d); }

bool isTimeout(const Error& err) {
  const auto* ne = err.As<NetError>();
  return ne != nullptr && ne->Timeout();
}

// The write loop's ping ticks. A tick is handed to the loop when it waits
// for work; while it is busy the tick is kept as due (one at most: ticks
// missed meanwhile are dropped) and taken before its next batch. The queue
// has capacity 0 on purpose: Asio 1.81 turns a buffered channel whose
// pending receive was cancelled (the loop's wait ends by a message) into an
// unbuffered one, which would drop every tick that comes while the loop is
// busy.
struct pingState {
  explicit pingState(const asio::any_io_executor& exec) : ticks(exec, 0), timer(exec) {}
  SignalChan ticks;
  asio::steady_timer timer;
  bool due = false;
};

// A timer handler that re-arms itself rather than a task: an idle
// connection keeps a small pending wait instead of a coroutine frame.
struct pingTicker {
  net::Clock::duration period;
  net::Clock::time_point next;
  std::shared_ptr<pingState> st;

  void arm() {
    asio::steady_timer& t = st->timer;
    t.expires_at(next);
    t.async_wait(std::move(*this));  // nothing of *this is used after the move
  }
  void operator()(const error_code& ec) {
    if (ec || !st->ticks.is_open()) return;
    if (!st->ticks.try_send(error_code{})) st->due = true;
    const auto now = net::Clock::now();
    next += period;
    if (next <= now) next = now + period;
    arm();
  }
};

// The ping ticker of one write loop, stopped on every way out of it.
class pingTicks {
 public:
  pingTicks(const asio::any_io_executor& exec, net::Clock::duration period)
      : st_(std::make_shared<pingState>(exec)) {
    if (period.count() > 0) pingTicker{period, net::Clock::now() + period, st_}.arm();
  }
  ~pingTicks() {
    st_->ticks.close();
    st_->timer.cancel();
  }
  pingTicks(const pingTicks&) = delete;
  pingTicks& operator=(const pingTicks&) = delete;

  // Takes the tick that came while the loop was busy.
  bool TakeDue() { return std::exchange(st_->due, false); }
  SignalChan& Ticks() { return st_->ticks; }

 private:
  std::shared_ptr<pingState> st_;
};

// The steps of the write loop over one connection.
class writeSteps {
 public:
  writeSteps(const ReadWriteHandler& h, Conn& conn, MessageChan& write)
      : h_(h), conn_(conn), write_(write), gather_(dynamic_cast<GatherConn*>(&conn.UnderlyingConn())) {}

  Error LastErr() const { return lastErr_; }

  // Takes a message a sender is already waiting to hand over.
  bool TryTake(std::string& out) {
    return write_.try_receive([&out](error_code, std::string s) { out = std::move(s); });
  }

  // A ping with no payload under the ping time-out. A peer that has not yet
  // been given a read deadline gets one now, so that one that never answers
  // is dropped; every pong then extends it.
  asio::awaitable<bool> Ping() {
    const net::Deadline sent = net::Clock::now();
    conn_.SetWriteDeadline(after(sent, h_.GetPingTimeout()));
    if (Error e = co_await conn_.WriteMessage(PingMessage, "")) {
      lastErr_ = e;
      co_return false;
    }
    if (conn_.ReadDeadline() == net::kNoDeadline) conn_.SetReadDeadline(after(sent, h_.GetPongTimeout()));
    co_return true;
  }

  // The write queue was closed: a close frame goes out and the loop ends.
  asio::awaitable<void> Close() {
    setWriteTimeout();
    co_await conn_.WriteMessage(CloseMessage, "");
  }

  // Sends `first` and the messages that follow it closely. While the reader
  // still has input the next message is probably a few steps away: yield a
  // few times for it and hold the frames, so that a burst leaves in one
  // write, at most kWriteBatchBytes at a time.
  asio::awaitable<bool> SendBatch(std::string first) {
    std::string msg = std::move(first);
    bool ok = true;
    if (gather_ != nullptr) {
      auto exec = co_await asio::this_coro::executor;
      while (ok && gather_->Held() < kWriteBatchBytes) {
        std::string next;
        bool more = TryTake(next);
        for (int spins = 0; !more && spins < kBurstSpins && !gather_->ReaderWaiting(); ++spins) {
          co_await asio::post(exec, asio::use_awaitable);
          more = TryTake(next);
        }
        if (!more) break;
        gather_->Hold(true);
        ok = co_await send(msg);
        msg = std::move(next);
      }
      gather_->Hold(false);
    }
    if (!ok) co_return false;
    co_return co_await send(msg);
  }

 private:
  void setWriteTimeout() {
    if (h_.GetWriteTimeout().count() > 0) conn_.SetWriteDeadline(after(h_.GetWriteTimeout()));
  }

  // One message: text when it is valid UTF-8, else binary, since a peer
  // must fail a text message that is not.
  asio::awaitable<bool> send(const std::string& msg) {
    setWriteTimeout();
    auto [w, err] = co_await conn_.NextWriter(validUTF8(msg) ? TextMessage : BinaryMessage);
    if (err) {
      lastErr_ = err;
      co_return false;
    }
    co_await w->WriteString(msg);
    if (Error e = co_await w->Close()) {
      lastErr_ = e;
      co_return false;
    }
    metrics::Add(metrics::Counter::MessagesOut);
    metrics::Add(metrics::Counter::BytesOut, msg.size());
    co_return true;
  }

  const ReadWriteHandler& h_;
  Conn& conn_;
  MessageChan& write_;
  GatherConn* gather_;
  Error lastErr_;
};

}  // namespace

// A frame of its own, so that a waiting caller's frame keeps no room for
// this rare wait while the connection is idle.
asio::awaitable<bool> HandOver(StopChan& stop, MessageChan& to, std::string msg) {
  auto [order, eStop, eSend] =
      co_await ex::make_parallel_group(stop.async_receive(asio::deferred),
                                       to.async_send(error_code{}, std::move(msg), asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  co_return !eSend;
}

void cutRead(Conn& conn) { conn.SetReadDeadline(net::Clock::now() - std::chrono::seconds(1)); }

asio::awaitable<void> connReadHandler(std::shared_ptr<const ReadWriteHandler> h, std::shared_ptr<Conn> conn,
                                      std::shared_ptr<StopChan> stop, std::shared_ptr<ResultChan> readDone,
                                      std::shared_ptr<MessageChan> read) {
  Error lastErr;
  if (h->GetMaxMessageSize() > 0) conn->SetReadLimit(h->GetMaxMessageSize());
  if (nanoseconds(h->GetReadTimeout()).count() > 0) conn->SetReadDeadline(after(nanoseconds(h->GetReadTimeout())));
  {
    // The handler runs inside ReadMessage, on this task, while the connection
    // and the stop queue are alive; it must own neither, and it goes on every
    // way out of the loop. Once stopped, a pong must not undo the cut of the
    // read (see cutRead).
    Conn* c = conn.get();
    StopChan* stopped = stop.get();
    conn->SetPongHandler([c, h, stopped](std::string) -> asio::awaitable<Error> {
      if (stopped->is_open()) c->SetReadDeadline(after(nanoseconds(h->GetPongTimeout())));
      co_return Error{};
    });
    struct pongHandlerReset {
      Conn& c;
      ~pongHandlerReset() { c.SetPongHandler(nullptr); }
    } resetPong{*conn};

    // A read in progress when the stop queue closes is cut short by whoever
    // closes it (cutRead), so this loop sees the stop as soon as the read
    // returns.
    while (stop->is_open()) {
      // A silent peer then keeps only this loop and the wait, not the frames
      // of the message parsing; a failed wait is reported by ReadMessage.
      co_await conn->WaitIdle();
      auto m = co_await conn->ReadMessage();
      if (!stop->is_open()) break;  // a message read meanwhile is dropped
      if (m.err) {
        // Only a passed deadline ends a read with a time-out here: the cut
        // of a stopped connection was seen above.
        if (isTimeout(m.err)) metrics::Add(metrics::Counter::PongTimeouts);
        lastErr = m.err;
        if (IsUnexpectedCloseError(lastErr, {CloseGoingAway, CloseAbnormalClosure}))
          lastErr = Errorf("Read error {}", lastErr);
        break;
      }
      metrics::Add(metrics::Counter::MessagesIn);
      metrics::Add(metrics::Counter::BytesIn, m.data.size());
      // A servlet already waiting takes it at once; otherwise the hand-over
      // also watches the stop queue, since once the servlet has ended nobody
      // takes from the read queue any more.
      if (read->try_send(error_code{}, std::move(m.data))) continue;
      if (!co_await HandOver(*stop, *read, std::move(m.data))) break;
    }
  }
  co_await readDone->async_send(error_code{}, lastErr, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> connWriteHandler(std::shared_ptr<const ReadWriteHandler> h, std::shared_ptr<Conn> conn,
                                       std::shared_ptr<StopChan> stop, std::shared_ptr<ResultChan> writeDone,
                                       std::shared_ptr<MessageChan> write) {
  writeSteps steps(*h, *conn, *write);
  {
    // A period that is not positive would tick without pause; it means no pings.
    pingTicks ping(co_await asio::this_coro::executor,
                   std::chrono::duration_cast<net::Clock::duration>(nanoseconds(h->GetPingPeriod())));
    for (;;) {
      // A due ping goes first, whatever the load: the deadline the last
      // ping set stays on every data write until the next one refreshes it.
      if (ping.TakeDue() && !co_await steps.Ping()) break;
      std::string msg;
      bool got = steps.TryTake(msg);
      error_code eMsg, eTick = asio::error::operation_aborted, eStop = asio::error::operation_aborted;
      if (!got) {
        std::tie(std::ignore, eMsg, msg, eTick, eStop) =
            co_await ex::make_parallel_group(write->async_receive(asio::deferred),
                                             ping.Ticks().async_receive(asio::deferred),
                                             stop->async_receive(asio::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        if (eMsg == ex::error::channel_closed) {
          co_await steps.Close();
          break;
        }
        got = !eMsg;
      }
      // A message taken from a sender is written even when the stop queue
      // closed at the same moment; the stop is seen right after.
      if (got && !co_await steps.SendBatch(std::move(msg))) break;
      if (!eTick && !co_await steps.Ping()) break;
      if (eStop == ex::error::channel_closed) break;
    }
  }
  if (isTimeout(steps.LastErr())) metrics::Add(metrics::Counter::WriteTimeouts);
  co_await writeDone->async_send(error_code{}, steps.LastErr(), asio::as_tuple(asio::use_awaitable));
}

}  // namespace qf::server::socket
