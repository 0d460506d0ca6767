// The read loop and the write loop of one connection.
#include <array>
#include <chrono>
#include <span>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include "lib/server/socket/server-readwriter.hpp"

namespace qf::server::socket {

namespace ex = asio::experimental;
using boost::system::error_code;
using std::chrono::nanoseconds;

namespace {

net::Deadline after(nanoseconds d) {
  return net::Clock::now() + std::chrono::duration_cast<net::Clock::duration>(d);
}

// What the read task leaves behind for the loop.
struct readCell {
  ReadMessageResult result;
  bool stopping = false;  // the loop is ending: pongs no longer extend the deadline
};

asio::awaitable<void> readTask(std::shared_ptr<Conn> conn, std::shared_ptr<readCell> cell,
                               std::shared_ptr<SignalChan> completion) {
  cell->result = co_await conn->ReadMessage();
  completion->close();
}

asio::awaitable<Error> writeOne(Conn& conn, const std::string& msg) {
  auto [w, err] = co_await conn.NextWriter(TextMessage);
  if (err) co_return err;
  co_await w->WriteString(msg);
  co_return co_await w->Close();
}

// Writes `first` together with the messages other tasks of this loop hand
// over meanwhile: a write of 64 bytes on a socket costs far more than a
// turn of the loop, so the loop yields a few times and takes whatever is
// already waiting, then sends it all in one write. Every message keeps its
// own frame and its place in the order. A long message ends the gathering
// and goes out the ordinary way; a closed queue is reported in `closed`.
asio::awaitable<Error> writeGathered(SocketConn& sc, asio::any_io_executor exec, MessageChan& write,
                                     std::string first, bool& closed) {
  constexpr int kTurns = 4;
  std::array<std::string, SocketConn::kMaxGathered> batch;
  std::size_t n = 0;
  std::string tail;  // a message too long to gather
  bool haveTail = false;
  if (first.size() > sc.GatheredLimit()) {
    tail = std::move(first);
    haveTail = true;
  } else {
    batch[n++] = std::move(first);
  }
  for (int turn = 0; turn < kTurns && !haveTail && !closed && n < batch.size(); ++turn) {
    co_await asio::post(exec, asio::use_awaitable);
    while (!haveTail && !closed && n < batch.size() &&
           write.try_receive([&](error_code ec, std::string m) {
             if (ec) {
               closed = true;
             } else if (m.size() > sc.GatheredLimit()) {
               tail = std::move(m);
               haveTail = true;
             } else {
               batch[n++] = std::move(m);
             }
           })) {
    }
  }
  if (n == 1) {
    if (Error e = co_await sc.WriteMessage(TextMessage, batch[0])) co_return e;
  } else if (n > 1) {
    if (Error e = co_await sc.WriteGathered(TextMessage, std::span<const std::string>(batch.data(), n))) co_return e;
  }
  if (haveTail) co_return co_await writeOne(sc, tail);
  co_return Error{};
}

}  // namespace

asio::awaitable<void> connReadHandler(std::shared_ptr<const ReadWriteHandler> h, std::shared_ptr<Conn> conn,
                                      std::shared_ptr<StopChan> stop, std::shared_ptr<ResultChan> readDone,
                                      std::shared_ptr<MessageChan> read) {
  auto exec = co_await asio::this_coro::executor;
  Error lastErr;
  auto cell = std::make_shared<readCell>();

  if (h->GetMaxMessageSize() > 0) conn->SetReadLimit(h->GetMaxMessageSize());
  if (nanoseconds(h->GetReadTimeout()).count() > 0) conn->SetReadDeadline(after(nanoseconds(h->GetReadTimeout())));
  // The handler runs inside ReadMessage, on the reading task, while the
  // connection is alive; it must not own the connection.
  Conn* c = conn.get();
  conn->SetPongHandler([c, h, cell](std::string) -> asio::awaitable<Error> {
    if (!cell->stopping) c->SetReadDeadline(after(nanoseconds(h->GetPongTimeout())));
    co_return Error{};
  });

  for (;;) {
    auto completion = std::make_shared<SignalChan>(exec, 0);
    asio::co_spawn(exec, readTask(conn, cell, completion), asio::detached);
    auto [order, eStop, eRead] = co_await ex::make_parallel_group(stop->async_receive(asio::deferred),
                                                                  completion->async_receive(asio::deferred))
                                     .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (eRead != ex::error::channel_closed) {
      // Stopped while a read is in progress: cut it short instead of waiting
      // for the peer, then let it finish.
      cell->stopping = true;
      conn->SetReadDeadline(net::Clock::now() - std::chrono::seconds(1));
      co_await completion->async_receive(asio::as_tuple(asio::use_awaitable));
      break;
    }
    if (cell->result.err) {
      lastErr = cell->result.err;
      if (IsUnexpectedCloseError(lastErr, {CloseGoingAway, CloseAbnormalClosure}))
        lastErr = Errorf("Read error {}", lastErr);
      break;
    }
    if (eStop == ex::error::channel_closed) break;  // the message read meanwhile is dropped
    // The hand-over also watches the stop queue: once the servlet has ended
    // nobody takes from the read queue any more.
    auto [order2, eStop2, eSend] =
        co_await ex::make_parallel_group(stop->async_receive(asio::deferred),
                                         read->async_send(error_code{}, std::move(cell->result.data), asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (eSend) break;
  }
  cell->stopping = true;
  // Restore a handler that holds nothing of this loop.
  conn->SetPongHandler(nullptr);
  co_await readDone->async_send(error_code{}, lastErr, asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> connWriteHandler(std::shared_ptr<const ReadWriteHandler> h, std::shared_ptr<Conn> conn,
                                       std::shared_ptr<StopChan> stop, std::shared_ptr<ResultChan> writeDone,
                                       std::shared_ptr<MessageChan> write) {
  auto exec = co_await asio::this_coro::executor;
  Error lastErr;
  const auto period = std::chrono::duration_cast<net::Clock::duration>(nanoseconds(h->GetPingPeriod()));
  // A period that is not positive would tick without pause; it means no pings.
  const bool ticking = period.count() > 0;
  asio::steady_timer ticker(exec);
  net::Deadline nextTick = ticking ? net::Clock::now() + period : net::Clock::time_point::max();

  auto writeTimeout = [&] {
    if (nanoseconds(h->GetWriteTimeout()).count() > 0) conn->SetWriteDeadline(after(nanoseconds(h->GetWriteTimeout())));
  };

  for (;;) {
    ticker.expires_at(nextTick);
    auto [order, eMsg, msg, eTick, eStop] =
        co_await ex::make_parallel_group(write->async_receive(asio::deferred), ticker.async_wait(asio::deferred),
                                         stop->async_receive(asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (eMsg == ex::error::channel_closed) {
      writeTimeout();
      co_await conn->WriteMessage(CloseMessage, "");
      break;
    }
    if (!eMsg) {
      // A message taken from a sender is written even when the stop queue
      // closed at the same moment; the next wait sees the stop.
      writeTimeout();
      bool queueClosed = false;
      if (auto* sc = dynamic_cast<SocketConn*>(conn.get()); sc && sc->CanWriteGathered()) {
        if (Error e = co_await writeGathered(*sc, exec, *write, std::move(msg), queueClosed)) {
          lastErr = e;
          break;
        }
      } else if (Error e = co_await writeOne(*conn, msg)) {
        lastErr = e;
        break;
      }
      if (queueClosed) {
        writeTimeout();
        co_await conn->WriteMessage(CloseMessage, "");
        break;
      }
    }
    if (!eTick) {
      const auto now = net::Clock::now();
      nextTick += period;
      if (nextTick <= now) nextTick = now + period;  // ticks missed while busy are dropped
      conn->SetWriteDeadline(after(nanoseconds(h->GetPingTimeout())));
      if (auto e = co_await conn->WriteMessage(PingMessage, "")) {
        lastErr = e;
        break;
      }
    }
    if (eStop == ex::error::channel_closed) break;
  }
  ticker.cancel();
  co_await writeDone->async_send(error_code{}, lastErr, asio::as_tuple(asio::use_awaitable));
}

}  // namespace qf::server::socket
