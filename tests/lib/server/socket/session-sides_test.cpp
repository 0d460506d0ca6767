#include "lib/server/socket/server-readwriter.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/asio/post.hpp>

#include "lib/metrics/metrics.hpp"
#include "lib/server/server-context.hpp"
#include "lib/net/memory-conn.hpp"
#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/frames.hpp"
#include "lib/server/socket/loopback.hpp"

namespace qf::server::socket {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Servlet = Recorder<socket::Servlet>;

// One connection served by HandleConnection over loopback, with a client
// connection on the other end.
struct Served {
  asio::io_context ctx;
  LogCapture log;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>();
  std::shared_ptr<Servlet> servlet = std::make_shared<Servlet>();
  ServerReadWriter srw;
  std::shared_ptr<WaitGroup> wg = std::make_shared<WaitGroup>();
  std::shared_ptr<ServerStopQueue> serverStop = std::make_shared<ServerStopQueue>(ctx, 0);
  ConnPair conns;
  bool gather = false;

  asio::awaitable<void> Start() {
    conns = co_await WebSocketPair(gather);
    srw.Settings = settings;
    srw.ServerStopChan = serverStop;
    srw.ServerStopWg = wg;
    wg->Add(1);
    auto sctx = NewServletCtx(NewServerCtx());
    asio::co_spawn(ctx, srw.HandleConnection(servlet, sctx, conns.server), asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return servlet->Saw("Handle"); }));
  }
  // What the web server does when it shuts down.
  void StopServer() {
    serverStop->close();
    srw.StopAll();
  }
  // Reads on the client until its read side fails; that error.
  asio::awaitable<Error> ClientReadUntilError() {
    for (;;) {
      auto m = co_await conns.client->ReadMessage();
      if (m.err) co_return m.err;
    }
  }
  // Every byte the server sends until it ends the stream, read beneath the
  // client's connection.
  asio::awaitable<std::string> ClientBytesUntilEOF() {
    std::string got;
    std::array<char, 64 * 1024> buf;
    for (;;) {
      auto n = co_await conns.client->UnderlyingConn().ReadSome(asio::buffer(buf));
      if (!n) {
        EXPECT_EQ(n.error(), ErrEOF) << n.error().Message();
        co_return got;
      }
      got.append(buf.data(), *n);
    }
  }
};

int closeCode(const Error& e) {
  auto c = e.As<CloseError>();
  return c ? c->Code : -1;
}

TEST(ConnectionLoops, TextAndBinaryReachTheServletAsPayloadsInOrder) {
  Served s;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    EXPECT_FALSE(co_await s.conns.client->WriteMessage(TextMessage, "hello"));
    EXPECT_FALSE(co_await s.conns.client->WriteMessage(BinaryMessage, std::string("\x00\x01\xff", 3)));
    EXPECT_TRUE(co_await Eventually([&] { return s.servlet->Received().size() == 2; }));
    EXPECT_EQ(s.servlet->Received(), (std::vector<std::string>{"hello", std::string("\x00\x01\xff", 3)}));
    EXPECT_EQ(s.srw.ConnectionSize(), 1);
    // Close 1000 from the client: answered, the raw connection ends, and
    // the servlet hears of it last.
    EXPECT_FALSE(co_await s.conns.client->WriteMessage(CloseMessage, FormatCloseMessage(CloseNormalClosure, "")));
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseNormalClosure) << err.Message();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    EXPECT_EQ(s.servlet->Events(),
              (std::vector<std::string>{"OnConnect", "Handle", "HandleEnd", "OnDisconnect"}));
    EXPECT_EQ(s.srw.ConnectionSize(), 0);
  }(s));
  const std::string log = s.log.Text();
  EXPECT_NE(log.find("info Client[127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("] has been connected"), std::string::npos) << log;
  EXPECT_NE(log.find("debug close\n"), std::string::npos) << log;
  EXPECT_NE(log.find("] has been disconnected"), std::string::npos) << log;
}

// Text when the bytes are valid UTF-8, else binary: a browser fails the
// connection on a text message that is not.
TEST(ConnectionLoops, WriteQueueBytesGoOutAsTextOrBinaryAndCloseSendsACloseFrame) {
  Served s;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    const std::pair<std::string, int> cases[] = {
        {"plain ascii, long enough for word-wise checks", TextMessage},
        {"ünïcødé ✓ 😀 and more after them", TextMessage},
        {"", TextMessage},
        {std::string("\xff\xfe\x00z", 4), BinaryMessage},
        {"eight ok then a lone continuation \x80", BinaryMessage},
        {"truncated \xe2\x9c", BinaryMessage},
        {"surrogate \xed\xa0\x80", BinaryMessage},
    };
    for (const auto& [payload, type] : cases) {
      SCOPED_TRACE(payload);
      EXPECT_TRUE(co_await s.servlet->LastSession()->Write(payload));
      auto m = co_await s.conns.client->ReadMessage();
      EXPECT_FALSE(m.err) << m.err.Message();
      EXPECT_EQ(m.messageType, type);
      EXPECT_EQ(m.data, payload);
    }
    // Closing the write side sends a close frame and ends the connection.
    s.servlet->LastSession()->Close(CloseNoStatusReceived, "");
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseNoStatusReceived) << err.Message();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    EXPECT_TRUE(s.servlet->Saw("OnDisconnect"));
  }(s));
}

// A close frame holds a 2-byte code and at most 123 bytes of reason: a
// longer reason is cut at a character boundary, and bytes that are not
// UTF-8 end it. The frame is the last thing on the wire, whatever a second
// Close asks, and the connection then ends.
TEST(ConnectionLoops, CloseSendsItsCodeAndReasonLast) {
  const std::string code1000("\x03\xe8", 2);
  const struct {
    const char* name;
    int code;
    std::string reason, payload;
  } cases[] = {
      {"application code", 4000, "bye", "\x0f\xa0" "bye"},
      {"policy", ClosePolicyViolation, "token expired", "\x03\xf0" "token expired"},
      {"no status: no payload", CloseNoStatusReceived, "not sent", ""},
      {"no reason", CloseNormalClosure, "", code1000},
      {"too long", CloseNormalClosure, std::string(200, 'a'), code1000 + std::string(123, 'a')},
      {"a character across the limit", CloseNormalClosure, std::string(122, 'a') + "\xc3\xa9",
       code1000 + std::string(122, 'a')},
      {"a character up to the limit", 4999, std::string(120, 'a') + "\xe2\x82\xac" "b",
       "\x13\x87" + std::string(120, 'a') + "\xe2\x82\xac"},
      {"not UTF-8", CloseNormalClosure, "ok \xff then more", code1000 + "ok "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    RunLoop(s.ctx, [](Served& s, int code, std::string reason, std::string payload) -> asio::awaitable<void> {
      co_await s.Start();
      auto session = s.servlet->LastSession();
      EXPECT_TRUE(session->Close(code, reason));
      EXPECT_FALSE(session->Close(CloseInternalServerErr, "second"));
      EXPECT_FALSE(co_await session->Write("after the close"));
      EXPECT_EQ(co_await s.ClientBytesUntilEOF(), Frame(CloseMessage, payload, true, false));
      EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
      EXPECT_FALSE(session->Close(CloseNormalClosure, "after the end"));
    }(s, c.code, c.reason, c.payload));
    EXPECT_EQ(s.servlet->Events(), (std::vector<std::string>{"OnConnect", "Handle", "HandleEnd", "OnDisconnect"}));
  }
}

// What the write side took before the close goes out before it, in order:
// the message being written, then (with a bound) what Offer queued. A
// writer still waiting is told false and its bytes never go.
TEST(ConnectionLoops, CloseComesAfterWhatWasTaken) {
  for (const std::int64_t bound : {std::int64_t{0}, std::int64_t{64} << 20}) {
    SCOPED_TRACE(bound);
    Served s;
    s.settings->MaxQueuedBytes = bound;
    RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
      co_await s.Start();
      auto session = s.servlet->LastSession();
      const std::string big(8 << 20, 'b');  // more than the socket takes: the write side stays busy
      EXPECT_TRUE(co_await session->Write(big));
      std::vector<std::string> want = {big};
      if (session->Bounded()) {
        for (const char* m : {"queued 1", "queued 2"}) {
          EXPECT_TRUE(session->Offer(NewSharedMessage(m)));
          want.push_back(m);
        }
      }
      auto waiting = std::make_shared<std::optional<bool>>();
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](std::shared_ptr<Session> session, std::shared_ptr<std::optional<bool>> out) -> asio::awaitable<void> {
            *out = co_await session->Write("waiting");
          }(session, waiting),
          asio::detached);
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      EXPECT_FALSE(waiting->has_value());
      EXPECT_TRUE(session->Close(4001, "after what was taken"));
      EXPECT_FALSE(session->Offer(NewSharedMessage("late")));
      EXPECT_TRUE(co_await Eventually([&] { return waiting->has_value(); }));
      EXPECT_EQ(*waiting, std::optional<bool>(false));

      std::string rest;
      const auto frames = ParseFrames(co_await s.ClientBytesUntilEOF(), &rest);
      EXPECT_TRUE(rest.empty());
      std::vector<std::string> got;
      for (std::size_t i = 0; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].opcode, TextMessage);
        got.push_back(frames[i].payload);
      }
      EXPECT_TRUE(got == want) << got.size() << " messages before the close";
      EXPECT_TRUE(!frames.empty() && frames.back().opcode == CloseMessage &&
                  frames.back().payload == FormatCloseMessage(4001, "after what was taken"));
      EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    }(s));
  }
}

TEST(SessionDeathTest, ACloseCodeThatMayNotBeSentEndsTheProcess) {
  for (const int code : {CloseAbnormalClosure, CloseTLSHandshake, 999, 1004, 2999, 5000}) {
    SCOPED_TRACE(code);
    EXPECT_DEATH(
        {
          asio::io_context ctx;
          auto ends = net::NewMemoryPipe(ctx.get_executor());
          auto session = std::make_shared<Session>(NewConn(std::move(ends.first), true, 0, 0),
                                                   std::make_shared<Settings>());
          session->Close(code, "no");
        },
        "may not be sent");
  }
}

TEST(ConnectionLoops, MessageAboveTheLimitGetsClose1009) {
  Served s;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    EXPECT_FALSE(co_await s.conns.client->WriteMessage(BinaryMessage, std::string(5000, 'x')));
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseMessageTooBig) << err.Message();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    EXPECT_TRUE(s.servlet->Received().empty());
    EXPECT_TRUE(s.servlet->Saw("OnDisconnect"));
  }(s));
}

TEST(ConnectionLoops, ServerStopWhileIdleSaysGoingAwayAndCountsDownAfterTeardown) {
  Served s;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    s.StopServer();
    // The wait ends only once the connection is out of the table, closed
    // and reported; the read in progress did not wait for the client.
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    EXPECT_EQ(s.srw.ConnectionSize(), 0);
    EXPECT_EQ(s.servlet->Events(), (std::vector<std::string>{"OnConnect", "Handle", "HandleEnd", "OnDisconnect"}));
    // The peer is told before the teardown, so it can go elsewhere at once.
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseGoingAway) << err.Message();
    EXPECT_NE(err.Message().find("going away"), std::string::npos) << err.Message();
  }(s));
}

// Hand-overs nobody will take are released by the stop: a servlet that
// never reads, with a message waiting in the read side.
TEST(ConnectionLoops, PendingHandOverDoesNotHoldTeardown) {
  Served s;
  s.servlet->readMessages = false;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    EXPECT_FALSE(co_await s.conns.client->WriteMessage(TextMessage, "never taken"));
    co_await Sleep(50ms);
    s.StopServer();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    EXPECT_TRUE(s.servlet->Saw("OnDisconnect"));
  }(s));
}

TEST(ConnectionLoops, ServletEndingFirstTearsTheConnectionDown) {
  Served s;
  s.servlet->endAtOnce = true;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseAbnormalClosure) << err.Message();
    EXPECT_TRUE(s.servlet->Saw("OnDisconnect"));
  }(s));
}

// Pings every 20 ms, pongs expected within 200 ms: a client that answers
// stays, and its pongs leave the idle read side without a buffer; one that
// never answers, and has no read time-out, is dropped all
// the same, since the first ping sets the deadline its pong must meet.
TEST(ConnectionLoops, PongsKeepTheConnectionAndTheirAbsenceDropsIt) {
  for (const bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers pings" : "silent");
    Served s;
    s.settings->PingPeriod = 20ms;
    s.settings->PongTimeout = 200ms;
    s.settings->PingTimeout = 1s;
    RunLoop(s.ctx, [](Served& s, bool answers) -> asio::awaitable<void> {
      co_await s.Start();
      auto pings = std::make_shared<int>(0);
      s.conns.client->SetPingHandler([pings, answers, c = s.conns.client.get()](std::string data) -> asio::awaitable<Error> {
        ++*pings;
        if (answers) co_await c->WriteControl(PongMessage, data, net::Clock::now() + 1s);
        co_return Error{};
      });
      asio::co_spawn(co_await asio::this_coro::executor, s.ClientReadUntilError(), asio::detached);
      if (answers) {
        // Well past several pong time-outs.
        co_await Sleep(1000ms);
        EXPECT_EQ(s.srw.ConnectionSize(), 1);
        EXPECT_FALSE(s.servlet->Saw("OnDisconnect"));
        EXPECT_GT(*pings, 5);
        // Between pongs the read side waits holding no buffer.
        auto* conn = dynamic_cast<SocketConn*>(&s.servlet->LastSession()->Connection());
        EXPECT_NE(conn, nullptr);
        EXPECT_TRUE(conn != nullptr && co_await Eventually([&] { return !conn->HoldsReadBuffer(); }));
        s.StopServer();
      }
      EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
      EXPECT_TRUE(s.servlet->Saw("OnDisconnect"));
    }(s, answers));
  }
}

// Messages queued while the write loop is busy leave in bursts; each still
// arrives whole, as its own text message, in order, control frames between
// them included.
TEST(ConnectionLoops, BurstsOfQueuedMessagesArriveWholeAndInOrder) {
  Served s;
  s.gather = true;
  s.servlet->echo = true;
  s.settings->Base.MaxMessageSize = 1 << 20;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    constexpr int n = 300;
    // Written by a task of its own, so that neither side's buffers fill up
    // while the other waits.
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<SocketConn> c) -> asio::awaitable<void> {
          for (int i = 0; i < n; ++i) {
            const std::string m =
                "message " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7 % 5000), 'x');
            EXPECT_FALSE(co_await c->WriteMessage(i % 2 ? TextMessage : BinaryMessage, m));
            if (i % 50 == 0) {
              EXPECT_FALSE(co_await c->WriteControl(PingMessage, "p", net::Clock::now() + 1s));
            }
          }
        }(s.conns.client),
        asio::detached);
    for (int i = 0; i < n; ++i) {
      auto m = co_await s.conns.client->ReadMessage();
      EXPECT_FALSE(m.err) << m.err.Message();
      EXPECT_EQ(m.messageType, TextMessage);
      EXPECT_EQ(m.data, "message " + std::to_string(i) + std::string(static_cast<std::size_t>(i * 7 % 5000), 'x'));
      if (m.err) break;
    }
    s.StopServer();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
  }(s));
}

// A peer's close is answered with its own code (nothing for an empty
// close), then the stream ends.
TEST(ConnectionLoops, PeerCloseIsAnsweredThenTheStreamEnds) {
  for (const int code : {CloseNormalClosure, CloseGoingAway, 3000, 4999, CloseNoStatusReceived}) {
    SCOPED_TRACE(code);
    Served s;
    RunLoop(s.ctx, [](Served& s, int code) -> asio::awaitable<void> {
      co_await s.Start();
      EXPECT_FALSE(co_await s.conns.client->WriteMessage(CloseMessage, FormatCloseMessage(code, "bye")));
      const Error err = co_await s.ClientReadUntilError();
      EXPECT_EQ(closeCode(err), code) << err.Message();
      const auto* ce = err.As<CloseError>();
      EXPECT_TRUE(ce != nullptr && ce->Text.empty()) << err.Message();
      std::array<char, 16> rest;
      auto more = co_await s.conns.client->UnderlyingConn().ReadSome(asio::buffer(rest));
      EXPECT_TRUE(!more && more.error() == ErrEOF) << (more ? "bytes after the close" : more.error().Message());
      EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    }(s, code));
  }
}

// A servlet whose Handle throws: the exception is its ending, logged, and
// the connection is torn down instead of waiting for a signal that never
// comes.
TEST(ConnectionLoops, ExceptionInATaskEndsTheConnection) {
  Served s;
  s.servlet->throwInHandle = true;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 5s));
    EXPECT_TRUE(s.servlet->Saw("OnDisconnect"));
    EXPECT_EQ(s.srw.ConnectionSize(), 0);
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseAbnormalClosure) << err.Message();
  }(s));
  const std::string log = s.log.Text();
  EXPECT_NE(log.find("error Client[127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("] servlet ended by an exception: servlet failed"), std::string::npos) << log;
}

// Echo traffic that never lets the write loop wait, for many ping periods,
// after one idle period. Every ping sets the deadline of the writes after
// it, so pings must keep going out under load or the connection is dropped
// once the first deadline passes.
TEST(ConnectionLoops, SteadyTrafficKeepsPingsGoingAndTheConnectionOpen) {
  Served s;
  s.gather = true;
  s.servlet->echo = true;
  s.settings->PingPeriod = 20ms;
  s.settings->PingTimeout = 100ms;
  s.settings->PongTimeout = 10s;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    auto pings = std::make_shared<int>(0);
    s.conns.client->SetPingHandler([pings, c = s.conns.client.get()](std::string data) -> asio::awaitable<Error> {
      ++*pings;
      co_await c->WriteControl(PongMessage, data, net::Clock::now() + 1s);
      co_return Error{};
    });
    co_await Sleep(30ms);  // idle: the first ping goes out
    // Eight echoes in flight, as a pipelining client keeps them.
    const std::string m(64, 'm');
    for (int i = 0; i < 8; ++i) EXPECT_FALSE(co_await s.conns.client->WriteMessage(TextMessage, m));
    const auto end = net::Clock::now() + 400ms;  // twenty ping periods
    int echoed = 0;
    Error err;
    while (!err && net::Clock::now() < end) {
      auto r = co_await s.conns.client->ReadMessage();
      err = r.err;
      if (!err) err = co_await s.conns.client->WriteMessage(TextMessage, m);
      if (!err) ++echoed;
    }
    EXPECT_FALSE(err) << err.Message() << " after " << echoed << " echoes";
    EXPECT_GE(*pings, 5);
    EXPECT_EQ(s.srw.ConnectionSize(), 1);
    s.StopServer();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
  }(s));
}

// A peer that sends and never reads: what the write loop holds back stays
// bounded, and TCP back-pressure then stops the read side.
TEST(ConnectionLoops, PeerThatNeverReadsIsHeldByBackPressure) {
  Served s;
  s.gather = true;
  s.servlet->echo = true;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    auto* gather = dynamic_cast<GatherConn*>(&s.conns.server->UnderlyingConn());
    EXPECT_NE(gather, nullptr);
    auto stopSending = std::make_shared<bool>(false);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<SocketConn> c, std::shared_ptr<bool> stop) -> asio::awaitable<void> {
          const std::string m(3000, 's');
          while (!*stop) {
            if (co_await c->WriteMessage(TextMessage, m)) co_return;
          }
        }(s.conns.client, stopSending),
        asio::detached);
    std::size_t most = 0;
    for (const auto end = net::Clock::now() + 500ms; gather != nullptr && net::Clock::now() < end;) {
      most = std::max(most, gather->Held());
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    *stopSending = true;
    EXPECT_LE(most, kWriteBatchBytes + 2 * 3010);
    // The write loop is stuck in a write the peer will never take: the peer
    // goes away, the write fails, the connection ends.
    EXPECT_FALSE(s.conns.client->Close());
    s.StopServer();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
  }(s));
}

// A peer that never reads, from the start, with no write time-out and no
// ping due for an hour: pushes flow until its buffers are full and a write
// is stuck. That write has the deadline a ping would have set, so it fails,
// counted as a write time-out, and the connection ends.
TEST(ConnectionLoops, PeerThatNeverReadsIsDroppedBeforeTheFirstPing) {
  Served s;
  s.servlet->readMessages = false;
  s.settings->PingPeriod = 1h;
  s.settings->PingTimeout = 200ms;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    const metrics::Totals before = metrics::Sum();
    auto taken = std::make_shared<int>(0);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<Session> session, std::shared_ptr<int> taken) -> asio::awaitable<void> {
          const std::string push(64 * 1024, 'p');
          while (co_await session->Write(push)) ++*taken;
        }(s.servlet->LastSession(), taken),
        asio::detached);
    const bool ended = co_await s.wg->Wait(net::Clock::now() + 20s);
    EXPECT_TRUE(ended) << "still open after " << *taken << " pushes";
    EXPECT_GT(*taken, 1);
    const metrics::Totals after = metrics::Sum();
    EXPECT_EQ(after[metrics::Counter::WriteTimeouts] - before[metrics::Counter::WriteTimeouts], 1u);
    EXPECT_EQ(after[metrics::Counter::PongTimeouts], before[metrics::Counter::PongTimeouts]);
    if (!ended) {
      EXPECT_FALSE(s.conns.client->Close());
      s.StopServer();
      co_await s.wg->Wait(net::Clock::now() + 20s);
    }
    EXPECT_TRUE(s.servlet->Saw("OnDisconnect"));
  }(s));
}

// With a bound, writers and offers share one queue: what was written
// arrives in the order it was produced, a Write still waits until its bytes
// are taken, and an Offer never waits.
TEST(ConnectionLoops, BoundedQueueKeepsWritesAndOffersInOrder) {
  Served s;
  s.settings->MaxQueuedBytes = 1 << 20;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    auto session = s.servlet->LastSession();
    constexpr int kEach = 50;
    // Both producers run on the connection's loop: the order in which they
    // hand their bytes over is the order they must arrive in.
    auto produced = std::make_shared<std::vector<std::string>>();
    auto written = std::make_shared<int>(0);
    asio::co_spawn(
        co_await asio::this_coro::executor,
        [](std::shared_ptr<Session> session, std::shared_ptr<std::vector<std::string>> produced,
           std::shared_ptr<int> written) -> asio::awaitable<void> {
          for (int i = 0; i < kEach; ++i) {
            produced->push_back("answer " + std::to_string(i));
            if (co_await session->Write(produced->back())) ++*written;
          }
        }(session, produced, written),
        asio::detached);
    for (int i = 0; i < kEach; ++i) {
      produced->push_back("push " + std::to_string(i));
      EXPECT_TRUE(session->Offer(NewSharedMessage(produced->back())));
      if (i % 3 == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    std::vector<std::string> got;
    while (got.size() < 2 * kEach) {
      auto m = co_await s.conns.client->ReadMessage();
      if (m.err) break;
      got.push_back(m.data);
    }
    EXPECT_EQ(got, *produced);
    EXPECT_TRUE(co_await Eventually([&] { return *written == kEach; }));
    s.StopServer();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    EXPECT_FALSE(session->Offer(NewSharedMessage("after the end")));
  }(s));
  EXPECT_EQ(s.log.Text().find("is too slow"), std::string::npos);
}

// An idle write side writes at once what the socket takes; a message larger
// than that leaves its rest to the write task. Either way every message
// arrives whole and in order, with and without a bound.
TEST(ConnectionLoops, MessageLargerThanTheSocketTakesArrivesWholeBeforeWhatFollows) {
  for (const std::int64_t bound : {std::int64_t{0}, std::int64_t{64} << 20}) {
    SCOPED_TRACE(bound);
    Served s;
    s.settings->MaxQueuedBytes = bound;
    RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
      co_await s.Start();
      auto session = s.servlet->LastSession();
      std::string big(8 << 20, 'b');
      for (std::size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('0' + i / 4096 % 10);
      const std::vector<std::string> produced = {big, "after 1", "after 2", big.substr(1000)};
      auto written = std::make_shared<int>(0);
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](std::shared_ptr<Session> session, std::vector<std::string> produced,
             std::shared_ptr<int> written) -> asio::awaitable<void> {
            for (auto& m : produced) {
              if (co_await session->Write(m)) ++*written;
            }
          }(session, produced, written),
          asio::detached);
      std::vector<std::string> got;
      while (got.size() < produced.size()) {
        auto m = co_await s.conns.client->ReadMessage();
        if (m.err) break;
        got.push_back(m.data);
      }
      EXPECT_TRUE(got == produced) << got.size() << " messages";
      EXPECT_TRUE(co_await Eventually([&] { return *written == 4; }));
      // An offer to an idle write side takes a large message the same way.
      EXPECT_TRUE(session->Offer(NewSharedMessage(big)));
      EXPECT_TRUE(session->Offer(NewSharedMessage("last")) || !session->Bounded());
      auto m = co_await s.conns.client->ReadMessage();
      EXPECT_TRUE(!m.err && m.data == big);
      s.StopServer();
      EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    }(s));
  }
}

// A peer that does not read while offers keep coming: once the queue would
// pass its bound the session is closed as a slow consumer, once, and the
// peer that reads again then finds close 1008 "slow consumer" after the
// messages already on their way.
TEST(ConnectionLoops, SlowConsumerIsClosedWith1008) {
  Served s;
  s.settings->MaxQueuedBytes = 256 * 1024;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    const metrics::Totals before = metrics::Sum();
    auto session = s.servlet->LastSession();
    const std::string push(64 * 1024, 'p');
    int offered = 0;
    // Never waits: the loop turns only so that the write side can fill the
    // socket's buffers.
    while (session->Offer(NewSharedMessage(push)) && offered < 100000) {
      ++offered;
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    EXPECT_LT(offered, 100000);
    EXPECT_FALSE(session->Offer(NewSharedMessage(push)));
    const Error err = co_await s.ClientReadUntilError();
    const auto* ce = err.As<CloseError>();
    EXPECT_NE(ce, nullptr) << err.Message();
    if (ce != nullptr) {
      EXPECT_EQ(ce->Code, ClosePolicyViolation);
      EXPECT_EQ(ce->Text, "slow consumer");
    }
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    const metrics::Totals after = metrics::Sum();
    EXPECT_EQ(after[metrics::Counter::SlowConsumerCloses] - before[metrics::Counter::SlowConsumerCloses], 1u);
  }(s));
  const std::string log = s.log.Text();
  const auto first = log.find("] is too slow: ");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("] is too slow: ", first + 1), std::string::npos) << log;
  EXPECT_NE(log.find("warning Client[127.0.0.1:"), std::string::npos) << log;
}

// The same peer never reading at all, with no ping nor its deadline for an
// hour: the write already stuck gives up within the close's second, and
// the connection ends.
TEST(ConnectionLoops, SlowConsumerThatNeverReadsIsDropped) {
  Served s;
  s.settings->MaxQueuedBytes = 256 * 1024;
  s.settings->PingPeriod = 1h;
  s.settings->PingTimeout = 1h;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    const metrics::Totals before = metrics::Sum();
    auto session = s.servlet->LastSession();
    const std::string push(64 * 1024, 'p');
    while (session->Offer(NewSharedMessage(push)))
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s)) << "still open";
    const metrics::Totals after = metrics::Sum();
    EXPECT_EQ(after[metrics::Counter::SlowConsumerCloses] - before[metrics::Counter::SlowConsumerCloses], 1u);
    EXPECT_EQ(after[metrics::Counter::WriteTimeouts] - before[metrics::Counter::WriteTimeouts], 1u);
  }(s));
}

// A message larger than the sockets take at once, from a peer that never
// reads.
SharedMessagePtr Large(char fill) { return NewSharedMessage(std::string(8 << 20, fill)); }

// One message offered to many sessions is one buffer: a session that
// cannot write it at once holds a reference, not a copy, until it has
// written it or its connection has ended. Readers get it whole; sessions
// whose peer never reads keep it (and, with a bound, a second one queued
// behind it); sessions whose peer goes away let it go. The writes stuck on
// the peers that never read must outlast the test however slowly it runs:
// their deadline (the ping time-out) is an hour away.
TEST(ConnectionLoops, AMessageOfferedToManySessionsIsOneBuffer) {
  for (const std::int64_t bound : {std::int64_t{0}, std::int64_t{64} << 20}) {
    SCOPED_TRACE(bound);
    asio::io_context ctx;
    RunLoop(ctx, [](std::int64_t bound) -> asio::awaitable<void> {
      constexpr int kEach = 4;  // readers, non-readers, peers that go away
      auto settings = std::make_shared<Settings>();
      settings->MaxQueuedBytes = bound;
      settings->PingTimeout = 1h;
      std::vector<ConnPair> pairs;
      std::vector<std::shared_ptr<Session>> sessions;
      for (int i = 0; i < 3 * kEach; ++i) {
        pairs.push_back(co_await WebSocketPair());
        sessions.push_back(std::make_shared<Session>(pairs.back().server, settings));
      }
      const SharedMessagePtr m = Large('m');
      for (auto& s : sessions) EXPECT_TRUE(s->Offer(m));
      // Not one copy: every session that has not written it holds it.
      EXPECT_EQ(m.use_count(), 1 + 3 * kEach);
      auto read = std::make_shared<int>(0);
      for (int i = 0; i < kEach; ++i) {
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [](std::shared_ptr<SocketConn> c, SharedMessagePtr want, std::shared_ptr<int> read) -> asio::awaitable<void> {
              auto got = co_await c->ReadMessage();
              if (!got.err && got.data == want->Bytes()) ++*read;
            }(pairs[static_cast<std::size_t>(i)].client, m, read),
            asio::detached);
      }
      for (int i = 2 * kEach; i < 3 * kEach; ++i) (void)pairs[static_cast<std::size_t>(i)].client->Close();  // cleanup: it may be gone already
      EXPECT_TRUE(co_await Eventually([&] { return *read == kEach; }));
      // What is left is the non-readers' references (the readers' coroutines
      // have let theirs go with them).
      EXPECT_TRUE(co_await Eventually([&] { return m.use_count() == 1 + kEach; })) << m.use_count();
      // A second message: a bounded session queues a reference behind the
      // first; an unbounded one has its writer wait instead.
      const SharedMessagePtr second = Large('2');
      for (int i = kEach; i < 2 * kEach; ++i) {
        EXPECT_EQ(sessions[static_cast<std::size_t>(i)]->Offer(second), bound > 0);
      }
      EXPECT_EQ(second.use_count(), 1 + (bound > 0 ? kEach : 0));
      for (auto& p : pairs) (void)p.client->Close();  // cleanup: it may be gone already
      EXPECT_TRUE(co_await Eventually([&] { return m.use_count() == 1 && second.use_count() == 1; }))
          << m.use_count() << " " << second.use_count();
      for (auto& p : pairs) (void)p.server->Close();  // cleanup: it may be gone already
    }(bound));
  }
}

// What a session holds counts against its bound: the messages being
// written, whole, as well as the queue. A single message larger than the
// bound goes out only if the socket takes it whole at once; to a peer that
// does not read it closes the session as a slow consumer.
TEST(ConnectionLoops, TheBoundCoversTheMessageBeingWritten) {
  constexpr std::size_t kNever = 99;
  struct Case {
    const char* name;
    std::int64_t bound;
    int offers;              // of Large() messages, 8 MiB each
    std::size_t closedAt;    // the offer that closes the session
  };
  const Case cases[] = {
      {"one message larger than the bound", 4 << 20, 1, 0},
      {"the message being written and one queued pass the bound", 12 << 20, 2, 1},
      {"two messages within the bound", 20 << 20, 2, kNever},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.settings->MaxQueuedBytes = c.bound;
    RunLoop(s.ctx, [](Served& s, Case c) -> asio::awaitable<void> {
      co_await s.Start();
      const metrics::Totals before = metrics::Sum();
      auto session = s.servlet->LastSession();
      std::vector<SharedMessagePtr> offered;
      for (int i = 0; i < c.offers; ++i) {
        offered.push_back(Large(static_cast<char>('a' + i)));
        EXPECT_EQ(session->Offer(offered.back()), static_cast<std::size_t>(i) < c.closedAt) << i;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      }
      const metrics::Totals after = metrics::Sum();
      EXPECT_EQ(after[metrics::Counter::SlowConsumerCloses] - before[metrics::Counter::SlowConsumerCloses],
                c.closedAt == kNever ? 0u : 1u);
      EXPECT_EQ(session->Stopped(), c.closedAt != kNever);
      EXPECT_FALSE(s.conns.client->Close());
      EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
      for (const auto& m : offered) EXPECT_EQ(m.use_count(), 1);
    }(s, c));
  }
}

TEST(WaitGroup, WaitEndsAtZeroOrAtItsDeadline) {
  asio::io_context ctx;
  RunLoop(ctx, []() -> asio::awaitable<void> {
    auto wg = std::make_shared<WaitGroup>();
    EXPECT_TRUE(co_await wg->Wait(net::Clock::now() + 1s));
    wg->Add(2);
    EXPECT_FALSE(co_await wg->Wait(net::Clock::now() + 10ms));
    std::thread other([wg] {
      wg->Done();
      wg->Done();
    });
    EXPECT_TRUE(co_await wg->Wait(net::Clock::now() + 20s));
    other.join();
  }());
}

// Done from another thread wakes a loop whose waiting task is its last
// work, with and without a deadline: the task is woken, and the loop, which
// ends and is destroyed at once, waits for Done's thread to be out of the
// wake-up (the sanitizers see the rest).
TEST(WaitGroup, ALoopWokenFromAnotherThreadOutlivesTheWakeUp) {
  for (int round = 0; round < 200; ++round) {
    auto wg = std::make_shared<WaitGroup>();
    wg->Add(1);
    bool woken = false;
    std::thread other;
    {
      auto ctx = std::make_unique<asio::io_context>();
      const net::Deadline deadline = round % 2 ? net::Clock::now() + 20s : net::kNoDeadline;
      asio::co_spawn(*ctx, [](std::shared_ptr<WaitGroup> wg, net::Deadline deadline, bool& woken) -> asio::awaitable<void> {
        woken = co_await wg->Wait(deadline);
      }(wg, deadline, woken), asio::detached);
      ctx->poll();
      other = std::thread([wg] { wg->Done(); });
      ctx->run();
      ctx.reset();
    }
    other.join();
    EXPECT_TRUE(woken) << round;
  }
}

}  // namespace
}  // namespace qf::server::socket
