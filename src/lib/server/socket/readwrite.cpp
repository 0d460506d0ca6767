// The read loop and the write loop of one connection.
#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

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

net::Deadline after(nanoseconds d) {
  return net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(d);
}

// Ticks on the write loop's tick queue every period. The queue holds at most
// one tick, so ticks missed while the loop is busy are dropped. A timer
// handler that re-arms itself rather than a task: an idle connection keeps a
// small pending wait instead of a coroutine frame.
struct pingTicker {
  net::Clock::duration period;
  net::Clock::time_point next;
  std::shared_ptr<asio::steady_timer> timer;
  std::shared_ptr<SignalChan> ticks;

  void arm() {
    asio::steady_timer& t = *timer;
    t.expires_at(next);
    t.async_wait(std::move(*this));  // nothing of *this is used after the move
  }
  void operator()(const error_code& ec) {
    if (ec || !ticks->is_open()) return;
    ticks->try_send(error_code{});
    const auto now = net::Clock::now();
    next += period;
    if (next <= now) next = now + period;
    arm();
  }
};

// Waits until the servlet takes msg or the stop queue closes; false when
// stopped first. A frame of its own, so that the read loop's frame keeps no
// room for this rare wait while the connection is idle.
asio::awaitable<bool> handOver(StopChan& stop, MessageChan& read, std::string msg) {
  auto [order, eStop, eSend] =
      co_await ex::make_parallel_group(stop.async_receive(asio::deferred),
                                       read.async_send(error_code{}, std::move(msg), asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  co_return !eSend;
}

}  // namespace

void cutRead(Conn& conn) { conn.SetReadDeadline(net::Clock::now() - std::chrono::seconds(1)); }

asio::awaitable<void> connReadHandler(std::shared_ptr<const ReadWriteHandler> h, std::shared_ptr<Conn> conn,
                                      std::shared_ptr<StopChan> stop, std::shared_ptr<ResultChan> readDone,
                                      std::shared_ptr<MessageChan> read) {
  Error lastErr;
  if (h->GetMaxMessageSize() > 0) conn->SetReadLimit(h->GetMaxMessageSize());
  if (nanoseconds(h->GetReadTimeout()).count() > 0) conn->SetReadDeadline(after(nanoseconds(h->GetReadTimeout())));
  // The handler runs inside ReadMessage, on this task, while the connection
  // and the stop queue are alive; it must own neither. Once stopped, a pong
  // must not undo the cut of the read (see cutRead).
  Conn* c = conn.get();
  StopChan* stopped = stop.get();
  conn->SetPongHandler([c, h, stopped](std::string) -> asio::awaitable<Error> {
    if (stopped->is_open()) c->SetReadDeadline(after(nanoseconds(h->GetPongTimeout())));
    co_return Error{};
  });

  // A read in progress when the stop queue closes is cut short by whoever
  // closes it (cutRead), so this loop sees the stop as soon as the read
  // returns.
  while (stop->is_open()) {
    // A silent peer then keeps only this loop and the wait, not the frames of
    // the message parsing; a failed wait is reported by ReadMessage.
    co_await conn->WaitIdle();
    auto m = co_await conn->ReadMessage();
    if (!stop->is_open()) break;  // a message read meanwhile is dropped
    if (m.err) {
      lastErr = m.err;
      if (IsUnexpectedCloseError(lastErr, {CloseGoingAway, CloseAbnormalClosure}))
        lastErr = Errorf("Read error {}", lastErr);
      break;
    }
    // A servlet already waiting takes it at once; otherwise the hand-over
    // also watches the stop queue, since once the servlet has ended nobody
    // takes from the read queue any more.
    if (read->try_send(error_code{}, std::move(m.data))) continue;
    if (!co_await handOver(*stop, *read, std::move(m.data))) break;
  }
  conn->SetPongHandler(nullptr);
  co_await readDone->async_send(error_code{}, lastErr, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> connWriteHandler(std::shared_ptr<const ReadWriteHandler> h, std::shared_ptr<Conn> conn,
                                       std::shared_ptr<StopChan> stop, std::shared_ptr<ResultChan> writeDone,
                                       std::shared_ptr<MessageChan> write) {
  auto exec = co_await asio::this_coro::executor;
  Error lastErr;
  auto* gather = dynamic_cast<GatherConn*>(&conn->UnderlyingConn());

  // A period that is not positive would tick without pause; it means no pings.
  const auto period = std::chrono::duration_cast<net::Clock::duration>(nanoseconds(h->GetPingPeriod()));
  auto ticks = std::make_shared<SignalChan>(exec, 1);
  auto timer = std::make_shared<asio::steady_timer>(exec);
  if (period.count() > 0) pingTicker{period, net::Clock::now() + period, timer, ticks}.arm();

  auto setWriteTimeout = [&] {
    if (nanoseconds(h->GetWriteTimeout()).count() > 0)
      conn->SetWriteDeadline(after(nanoseconds(h->GetWriteTimeout())));
  };
  // Takes a message a sender is already waiting to hand over.
  auto tryTake = [&](std::string& out) {
    return write->try_receive([&out](error_code, std::string s) { out = std::move(s); });
  };
  // One text message; false ends the loop.
  auto send = [&](const std::string& msg) -> asio::awaitable<bool> {
    setWriteTimeout();
    auto [w, err] = co_await conn->NextWriter(TextMessage);
    if (err) {
      lastErr = err;
      co_return false;
    }
    co_await w->WriteString(msg);
    if (Error e = co_await w->Close()) {
      lastErr = e;
      co_return false;
    }
    co_return true;
  };

  for (;;) {
    std::string msg;
    bool got = tryTake(msg);
    error_code eMsg, eTick = asio::error::operation_aborted, eStop = asio::error::operation_aborted;
    if (!got) {
      std::tie(std::ignore, eMsg, msg, eTick, eStop) =
          co_await ex::make_parallel_group(write->async_receive(asio::deferred), ticks->async_receive(asio::deferred),
                                           stop->async_receive(asio::deferred))
              .async_wait(ex::wait_for_one(), asio::use_awaitable);
      if (eMsg == ex::error::channel_closed) {
        setWriteTimeout();
        co_await conn->WriteMessage(CloseMessage, "");
        break;
      }
      got = !eMsg;
    }
    if (got) {
      // A message taken from a sender is written even when the stop queue
      // closed at the same moment; the next wait sees the stop. While the
      // reader still has input, the next message is probably a few steps
      // away: yield a few times for it, and hold the frames so that the
      // burst leaves together with its last message.
      bool ok = true;
      std::string next;
      while (ok && gather) {
        bool more = tryTake(next);
        for (int spins = 0; !more && spins < kBurstSpins && !gather->ReaderWaiting(); ++spins) {
          co_await asio::post(exec, asio::use_awaitable);
          more = tryTake(next);
        }
        if (!more) break;
        gather->Hold(true);
        ok = co_await send(msg);
        msg = std::move(next);
      }
      if (gather) gather->Hold(false);
      if (!ok || !co_await send(msg)) break;
    }
    if (!eTick) {
      conn->SetWriteDeadline(after(nanoseconds(h->GetPingTimeout())));
      if (Error e = co_await conn->WriteMessage(PingMessage, "")) {
        lastErr = e;
        break;
      }
    }
    if (eStop == ex::error::channel_closed) break;
  }
  ticks->close();
  timer->cancel();
  co_await writeDone->async_send(error_code{}, lastErr, asio::as_tuple(asio::use_awaitable));
}

}  // namespace qf::server::socket
