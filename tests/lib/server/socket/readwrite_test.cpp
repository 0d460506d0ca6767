#include "lib/server/socket/server-readwriter.hpp"

#include <gtest/gtest.h>

#include "lib/server/server-context.hpp"
#include "lib/server/socket/conn-error.hpp"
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
    srw.ReadwriteHandler = settings;
    srw.ServerStopChan = serverStop;
    srw.ServerStopWg = wg;
    wg->Add(1);
    auto sctx = NewServletCtx(NewServerCtx());
    asio::co_spawn(ctx, srw.HandleConnection(servlet, sctx, conns.server), asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return servlet->Saw("Handle"); }));
  }
  // Reads on the client until its read side fails; that error.
  asio::awaitable<Error> ClientReadUntilError() {
    for (;;) {
      auto m = co_await conns.client->ReadMessage();
      if (m.err) co_return m.err;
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
    // Close 1000 from the client: no close frame comes back, the raw
    // connection just ends, and the servlet hears of it last.
    EXPECT_FALSE(co_await s.conns.client->WriteMessage(CloseMessage, FormatCloseMessage(CloseNormalClosure, "")));
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseAbnormalClosure) << err.Message();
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

TEST(ConnectionLoops, WriteQueueBytesGoOutAsTextAndCloseSendsACloseFrame) {
  Served s;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    const std::string notUtf8("\xff\xfe\x00z", 4);
    co_await s.servlet->Write()->async_send(boost::system::error_code{}, notUtf8, asio::use_awaitable);
    auto m = co_await s.conns.client->ReadMessage();
    EXPECT_FALSE(m.err) << m.err.Message();
    EXPECT_EQ(m.messageType, TextMessage);
    EXPECT_EQ(m.data, notUtf8);
    // Closing the write queue makes the loop send a close frame and end.
    s.servlet->Write()->close();
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseNoStatusReceived) << err.Message();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    EXPECT_TRUE(s.servlet->Saw("OnDisconnect"));
  }(s));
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

TEST(ConnectionLoops, ServerStopWhileIdleEndsWithoutCloseFrameAndCountsDownAfterTeardown) {
  Served s;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    s.serverStop->close();
    // The wait ends only once the connection is out of the table, closed
    // and reported; the read in progress did not wait for the client.
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
    EXPECT_EQ(s.srw.ConnectionSize(), 0);
    EXPECT_EQ(s.servlet->Events(), (std::vector<std::string>{"OnConnect", "Handle", "HandleEnd", "OnDisconnect"}));
    const Error err = co_await s.ClientReadUntilError();
    EXPECT_EQ(closeCode(err), CloseAbnormalClosure) << err.Message();
  }(s));
}

// Hand-overs nobody will take are released by the stop: a servlet that
// never reads, with a message waiting in the read loop.
TEST(ConnectionLoops, PendingHandOverDoesNotHoldTeardown) {
  Served s;
  s.servlet->readMessages = false;
  RunLoop(s.ctx, [](Served& s) -> asio::awaitable<void> {
    co_await s.Start();
    EXPECT_FALSE(co_await s.conns.client->WriteMessage(TextMessage, "never taken"));
    co_await Sleep(50ms);
    s.serverStop->close();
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
// stays, one that stops answering is dropped.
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
      // The first pong arms the pong deadline; a silent client never sends one.
      if (!answers) {
        EXPECT_FALSE(co_await s.conns.client->WriteControl(PongMessage, "", net::Clock::now() + 1s));
      }
      asio::co_spawn(co_await asio::this_coro::executor, s.ClientReadUntilError(), asio::detached);
      if (answers) {
        // Well past several pong time-outs.
        co_await Sleep(1000ms);
        EXPECT_EQ(s.srw.ConnectionSize(), 1);
        EXPECT_FALSE(s.servlet->Saw("OnDisconnect"));
        EXPECT_GT(*pings, 5);
        s.serverStop->close();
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
  s.settings->MaxMessageSize = 1 << 20;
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
    s.serverStop->close();
    EXPECT_TRUE(co_await s.wg->Wait(net::Clock::now() + 20s));
  }(s));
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

}  // namespace
}  // namespace qf::server::socket
