#include "lib/server/socket/web/server.hpp"

#include <gtest/gtest.h>

#include <array>

#include "lib/metrics/metrics.hpp"
#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/loopback.hpp"
#include "lib/server/socket/web/client.hpp"
#include "lib/server/socket/web/servlet.hpp"

namespace qf::server::socket::web {
namespace {

using namespace std::chrono_literals;
using socket::testing::Eventually;
using socket::testing::LogCapture;
using socket::testing::RunLoop;
using socket::testing::Sleep;
using testing::Client;
using testing::HeaderOf;
using testing::Reply;
using testing::UpgradeRequest;
using Recorder = socket::testing::Recorder<Servlets>;

class RefusingServlet : public Recorder {
 public:
  explicit RefusingServlet(Error err = Error::New("no token")) : err_(std::move(err)) {}
  Result<std::optional<ResponseHeader>> Handshake(ServletCtxPtr, RequestCtx&) override { return err_; }

 private:
  Error err_;
};

// A test server's listener: loopback, any free port.
void Loopback(Server& s) {
  s.Settings.Socket.Server.Connection.Network = "tcp";
  s.Settings.Socket.Server.Connection.Address = "127.0.0.1:0";
}

// A lifecycle that runs the servlets' hooks and records its Destroy after
// theirs.
class Hooks : public server::Lifecycle {
 public:
  Hooks(server::Lifecycle& servlets, std::shared_ptr<Recorder> events)
      : servlets_(servlets), events_(std::move(events)) {}
  asio::awaitable<Error> Init(ServerCtxPtr ctx) override { co_return co_await servlets_.Init(ctx); }
  asio::awaitable<Error> OnStart(ServerCtxPtr ctx) override { co_return co_await servlets_.OnStart(ctx); }
  asio::awaitable<void> OnStop(ServerCtxPtr ctx) override { co_await servlets_.OnStop(ctx); }
  asio::awaitable<void> Destroy(ServerCtxPtr ctx) override {
    co_await servlets_.Destroy(ctx);
    co_await events_->Destroy(ctx);
  }

 private:
  server::Lifecycle& servlets_;
  std::shared_ptr<Recorder> events_;
};

// A server on two worker loops, started from the test's loop.
struct Running {
  asio::io_context ctx;
  LogCapture log;
  std::shared_ptr<Recorder> servlet = std::make_shared<Recorder>();
  Server server{2};
  std::optional<Error> served;  // ListenAndServe's result once it returned

  Running() {
    Loopback(server);
    server.Registry.Register("/webapp", servlet);
  }
  server::ServerHandlers& Base() { return server.Settings.Socket.Server; }
  asio::awaitable<void> Start() {
    asio::co_spawn(ctx, [](Running& r) -> asio::awaitable<void> { r.served = co_await r.server.ListenAndServe(); }(*this),
                   asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return !server.Addr().empty() || served; }));
  }
  asio::awaitable<Reply> Request(std::string raw) {
    auto c = co_await Client::Dial(server.Addr());
    co_return co_await c->Send(std::move(raw));
  }
};

TEST(WebServer, RequestPathTable) {
  Running r;
  r.Base().Name = "edge";
  r.server.Registry.Register("/refuse", std::make_shared<RefusingServlet>());
  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::vector<Case> cases = {
      {"registered path", UpgradeRequest("/webapp"), 101},
      {"query is not part of the path", UpgradeRequest("/webapp?authToken=x"), 101},
      {"repeated slashes collapse", UpgradeRequest("//webapp"), 101},
      {"dot segments resolve", UpgradeRequest("/x/./../webapp"), 101},
      {"escapes are decoded", UpgradeRequest("/%77eb%61pp"), 101},
      {"trailing slash counts", UpgradeRequest("/webapp/"), 500},
      {"letter case counts", UpgradeRequest("/WebApp"), 500},
      {"no prefix match", UpgradeRequest("/webapp/x"), 500},
      {"servlet handshake refuses", UpgradeRequest("/refuse"), 406},
      // The upgrade refuses with 400, then the callback answers 500.
      {"plain GET", "GET /webapp HTTP/1.1\r\nHost: test\r\n\r\n", 500},
      {"POST", "POST /webapp HTTP/1.1\r\nHost: test\r\nContent-Length: 0\r\n\r\n", 500},
      // Refused by the HTTP side before any handler runs.
      {"head above the head limit", "GET /webapp HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
       431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
      {"bad escape in the target", "GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
  };
  RunLoop(r.ctx, [](Running& r, const std::vector<Case>& cases) -> asio::awaitable<void> {
    co_await r.Start();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      Reply rep = co_await r.Request(c.request);
      EXPECT_FALSE(rep.ec) << rep.ec.message();
      EXPECT_EQ(rep.status, c.status);
      EXPECT_EQ(HeaderOf(rep.res, "Server"), "edge");
      if (c.status != 101 && c.status != 431 && c.status != 400) {
        EXPECT_EQ(HeaderOf(rep.res, "Sec-Websocket-Version"), "13");
        EXPECT_EQ(rep.res.body(), std::string(http::obsolete_reason(static_cast<http::status>(c.status))));
      } else if (rep.conn) {
        EXPECT_FALSE(rep.conn->Close());
      }
    }
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
  }(r, cases));
}

// A servlet's handshake refuses with the status and reason it names, or
// with 406 and the standard phrase for any other error. The OnError hook
// sees every refusal in one form, with the servlet's error in its message;
// the connection hooks never run.
TEST(WebServer, AHandshakeRefusesWithItsOwnStatusAndReason) {
  Running r;
  struct Case {
    std::string path;
    Error err;
    int status;
    std::string body, message;
  };
  const std::vector<Case> cases = {
      {"/cap", Refuse(429, "one session per member"), 429, "one session per member",
       "Handshake err: one session per member"},
      {"/busy", Refuse(503, ""), 503, "Service Unavailable", "Handshake err: "},
      {"/token", Error::New("no token"), 406, "Not Acceptable", "Handshake err: no token"},
  };
  std::vector<std::shared_ptr<RefusingServlet>> servlets;
  for (const auto& c : cases) {
    servlets.push_back(std::make_shared<RefusingServlet>(c.err));
    r.server.Registry.Register(c.path, servlets.back());
  }
  struct Seen {
    int status;
    std::string message;
    bool refusal;
  };
  auto seen = std::make_shared<std::vector<Seen>>();
  r.server.Hooks.OnError = [seen](const ServerCtxPtr& ctx, RequestCtx& req, int status, const Error& err) {
    seen->push_back({status, err.Message(), err.Is<Refusal>()});
    ErrorResponse(ctx, req, status, err);
  };
  const metrics::Totals before = metrics::Sum();
  RunLoop(r.ctx, [](Running& r, const std::vector<Case>& cases, std::shared_ptr<std::vector<Seen>> seen) -> asio::awaitable<void> {
    co_await r.Start();
    for (const auto& c : cases) {
      SCOPED_TRACE(c.path);
      seen->clear();
      Reply rep = co_await r.Request(UpgradeRequest(c.path));
      EXPECT_EQ(rep.status, c.status);
      EXPECT_EQ(rep.res.body(), c.body);
      EXPECT_EQ(HeaderOf(rep.res, "Sec-Websocket-Version"), "13");
      EXPECT_EQ(seen->size(), 1u);
      if (!seen->empty()) {
        EXPECT_EQ(seen->front().status, c.status);
        EXPECT_EQ(seen->front().message, c.message);
        EXPECT_TRUE(seen->front().refusal);
      }
    }
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
  }(r, cases, seen));
  for (const auto& s : servlets) EXPECT_FALSE(s->Saw("OnConnect"));
  const metrics::Totals after = metrics::Sum();
  EXPECT_EQ(after[metrics::Counter::UpgradeNotAcceptable] - before[metrics::Counter::UpgradeNotAcceptable], 1u);
  EXPECT_EQ(after[metrics::Counter::UpgradeUnavailable] - before[metrics::Counter::UpgradeUnavailable], 1u);
  EXPECT_EQ(after[metrics::Counter::UpgradeTooManyRequests] - before[metrics::Counter::UpgradeTooManyRequests], 1u);
  EXPECT_EQ(after[metrics::Counter::UpgradeOther] - before[metrics::Counter::UpgradeOther], 0u);
}

TEST(ServletDeathTest, ARefusalNeedsAnErrorStatus) {
  for (const int status : {101, 200, 302, 600}) {
    SCOPED_TRACE(status);
    EXPECT_DEATH(Refuse(status, "no"), "is not a refusal's status");
  }
}

TEST(WebServer, RequestsOverTheLimitGet503AndAWarning) {
  Running r;
  r.Base().Connection.Concurrency = 1;
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    co_await r.Start();
    Reply first = co_await r.Request(UpgradeRequest("/webapp"));
    EXPECT_EQ(first.status, 101);
    EXPECT_TRUE(co_await Eventually([&] { return r.server.ConnectionSize() == 1; }));
    Reply second = co_await r.Request(UpgradeRequest("/webapp"));
    EXPECT_EQ(second.status, 503);
    EXPECT_EQ(second.res.body(), "Service Unavailable");
    EXPECT_EQ(HeaderOf(second.res, "Sec-Websocket-Version"), "13");
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
  }(r));
  EXPECT_NE(r.log.Text().find("warning Server[Server]: max connections size 1, refuse"), std::string::npos)
      << r.log.Text();
}

// Upgrades that arrive together: each counts from the moment it is
// admitted, so no more than the limit get through however they interleave.
// Two connections are open; four more upgrades arrive at once (the HTTP side
// admits four connections in their request phase at a time).
TEST(WebServer, SimultaneousUpgradesAdmitExactlyTheLimit) {
  Running r;
  r.Base().Connection.Concurrency = 4;
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    co_await r.Start();
    std::vector<Reply> open;
    for (int i = 0; i < 2; ++i) open.push_back(co_await r.Request(UpgradeRequest("/webapp")));
    EXPECT_TRUE(co_await Eventually([&] { return r.server.ConnectionSize() == 2; }));
    std::vector<std::shared_ptr<Client>> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(co_await Client::Dial(r.server.Addr()));
    co_await Sleep(50ms);  // accepted, waiting for their requests
    const std::string request = UpgradeRequest("/webapp");
    for (auto& c : clients) co_await asio::async_write(c->Socket(), asio::buffer(request), asio::use_awaitable);
    auto replies = std::make_shared<std::vector<Reply>>();
    for (auto& c : clients) {
      asio::co_spawn(
          co_await asio::this_coro::executor,
          [](std::shared_ptr<Client> c, std::shared_ptr<std::vector<Reply>> out) -> asio::awaitable<void> {
            out->push_back(co_await c->Receive());
          }(c, replies),
          asio::detached);
    }
    EXPECT_TRUE(co_await Eventually([&] { return replies->size() == 4; }));
    int upgraded = 0, refused = 0;
    for (const Reply& rep : *replies) {
      upgraded += rep.status == 101;
      refused += rep.status == 503;
    }
    EXPECT_EQ(upgraded, 2);
    EXPECT_EQ(refused, 2);
    // A slot is freed when its connection ends.
    for (auto* reps : {&open, replies.get()}) {
      for (Reply& rep : *reps) {
        if (rep.conn) (void)rep.conn->Close();  // cleanup: it may be gone already
      }
    }
    EXPECT_TRUE(co_await Eventually([&] { return r.server.ConnectionSize() == 0; }));
    Reply again = co_await r.Request(UpgradeRequest("/webapp"));
    EXPECT_EQ(again.status, 101);
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
  }(r));
}

// A request head that never ends is closed once the handshake time-out has
// passed; a body above the limit is refused with 413.
TEST(WebServer, SlowHeadsAreClosedAndLargeBodiesRefused) {
  Running r;
  r.Base().Connection.HandshakeTimeout = 100ms;
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    co_await r.Start();
    {
      auto c = co_await Client::Dial(r.server.Addr());
      const std::string part = "GET /webapp HTTP/1.1\r\nHost: test\r\nX-Slow: 1\r\n";
      co_await asio::async_write(c->Socket(), asio::buffer(part), asio::use_awaitable);
      std::array<char, 64> buf;
      auto [ec, n] = co_await c->Socket().async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
      EXPECT_EQ(ec, asio::error::eof) << ec.message();
      EXPECT_EQ(n, 0u);
    }
    const std::string big = std::to_string(kRequestBodyLimit + 1);
    struct Case {
      std::string request;
      int status;
    };
    const Case cases[] = {
        {"POST /webapp HTTP/1.1\r\nHost: t\r\nContent-Length: " + big + "\r\n\r\n" + std::string(1000, 'b'), 413},
        {"POST /webapp HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello", 500},
    };
    for (const auto& c : cases) {
      Reply rep = co_await r.Request(c.request);
      EXPECT_FALSE(rep.ec) << rep.ec.message();
      EXPECT_EQ(rep.status, c.status);
    }
    {
      // A client still sending its body when the refusal comes gets the
      // answer all the same, not a reset.
      auto c = co_await Client::Dial(r.server.Addr());
      const std::string request =
          "POST /webapp HTTP/1.1\r\nHost: t\r\nContent-Length: 1048576\r\n\r\n" + std::string(256 * 1024, 'b');
      co_await asio::async_write(c->Socket(), asio::buffer(request), asio::as_tuple(asio::use_awaitable));
      Reply rep = co_await c->Receive();
      EXPECT_FALSE(rep.ec) << rep.ec.message();
      EXPECT_EQ(rep.status, 413);
    }
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
  }(r));
}

// An upgrade request of exactly `size` bytes, as a browser sends it: the
// token in the query and the site's cookies.
std::string upgradeRequestOfSize(std::size_t size) {
  const std::string target = "/webapp?authToken=" + std::string(500, 't');
  const std::size_t bare = UpgradeRequest(target, "Cookie: \r\n").size();
  return UpgradeRequest(target, "Cookie: " + std::string(size - bare, 'c') + "\r\n");
}

// The read buffer size is no limit on the request head: heads up to 32 KiB
// pass whatever it is, larger ones get 431. A plain request with a large
// head leaves the connection fit for the next request.
// A read buffer above the head limit raises it: heads it admitted before
// still pass.
TEST(WebServer, RequestHeadsUpTo32KiBPassWhateverTheReadBufferSize) {
  for (const int readBufferSize : {0, 512, 131072}) {
    SCOPED_TRACE(readBufferSize);
    Running r;
    r.server.Settings.Socket.ReadWrite.Base.ReadBufferSize = readBufferSize;
    r.servlet->echo = true;
    RunLoop(r.ctx, [](Running& r, int readBufferSize) -> asio::awaitable<void> {
      co_await r.Start();
      const int aboveLimit = readBufferSize > static_cast<int>(kRequestHeadLimit) ? 101 : 431;
      const std::pair<std::size_t, int> cases[] = {
          {5 * 1000, 101}, {kRequestHeadLimit - 1000, 101}, {40 * 1000, aboveLimit}, {1000 * 1000, 431}};
      for (const auto& [size, status] : cases) {
        SCOPED_TRACE(size);
        Reply rep = co_await r.Request(upgradeRequestOfSize(size));
        EXPECT_FALSE(rep.ec) << rep.ec.message();
        EXPECT_EQ(rep.status, status);
        if (!rep.conn) continue;
        EXPECT_FALSE(co_await rep.conn->WriteMessage(TextMessage, "after a large head"));
        auto m = co_await rep.conn->ReadMessage();
        EXPECT_FALSE(m.err) << m.err.Message();
        EXPECT_EQ(m.data, "after a large head");
        EXPECT_FALSE(rep.conn->Close());
      }
      auto c = co_await Client::Dial(r.server.Addr());
      Reply plain = co_await c->Send("GET /nothing HTTP/1.1\r\nHost: test\r\nCookie: " + std::string(20000, 'c') +
                                     "\r\n\r\n");
      EXPECT_EQ(plain.status, 500);
      Reply next = co_await c->Send(UpgradeRequest("/webapp"));
      EXPECT_EQ(next.status, 101);
      if (next.conn) (void)next.conn->Close();  // cleanup: it may be gone already
      EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
    }(r, readBufferSize));
  }
}

TEST(WebServer, PlainRequestsKeepTheConnectionAlive) {
  Running r;
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    co_await r.Start();
    auto c = co_await Client::Dial(r.server.Addr());
    for (int i = 0; i < 3; ++i) {
      Reply rep = co_await c->Send("GET /nothing HTTP/1.1\r\nHost: test\r\n\r\n");
      EXPECT_FALSE(rep.ec) << i << ": " << rep.ec.message();
      EXPECT_EQ(rep.status, 500);
      EXPECT_TRUE(rep.res.keep_alive());
    }
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
  }(r));
}

// A client that sends its first frame together with the upgrade request:
// the bytes the HTTP side read past the request reach the connection.
TEST(WebServer, BytesSentRightAfterTheRequestAreNotLost) {
  Running r;
  r.servlet->echo = true;
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    co_await r.Start();
    // "hi" as a masked text frame.
    const std::string frame = {'\x81', '\x82', '\x01', '\x02', '\x03', '\x04', 'h' ^ 1, 'i' ^ 2};
    Reply rep = co_await r.Request(UpgradeRequest("/webapp") + frame);
    EXPECT_EQ(rep.status, 101);
    if (rep.conn) {
      auto m = co_await rep.conn->ReadMessage();
      EXPECT_FALSE(m.err) << m.err.Message();
      EXPECT_EQ(m.data, "hi");
    }
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
  }(r));
}

// A hook left empty, or a server context that is not made, refuses the
// start before any servlet hears of it.
TEST(WebServer, MissingHooksRefuseTheStart) {
  struct Case {
    const char* name;
    void (*change)(ServerHooks&);
    std::string error;
  };
  const std::string noHandler = "Server: server handler must be specified";
  const Case cases[] = {
      {"no origin check", [](ServerHooks& h) { h.CheckOrigin = nullptr; }, noHandler},
      {"no error response", [](ServerHooks& h) { h.OnError = nullptr; }, noHandler},
      {"no listener", [](ServerHooks& h) { h.Listener = nullptr; }, noHandler},
      {"no server context hook", [](ServerHooks& h) { h.ServerCtx = nullptr; }, noHandler},
      {"no server context", [](ServerHooks& h) { h.ServerCtx = [] { return ServerCtxPtr(); }; },
       "Server[Server]: ServerCtx is nil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Running r;
    c.change(r.server.Hooks);
    RunLoop(r.ctx, [](Running& r, const Case& c) -> asio::awaitable<void> {
      const Error err = co_await r.server.ListenAndServe();
      EXPECT_EQ(err.Message(), c.error);
      EXPECT_TRUE(r.server.Addr().empty());
      EXPECT_TRUE(r.servlet->Events().empty());
    }(r, c));
  }
}

TEST(WebServer, LifecycleHooksInOrderAndStartRefusals) {
  Running r;
  auto hooks = std::make_shared<Recorder>();
  r.server.Lifecycle = std::make_shared<Hooks>(r.server.Registry, hooks);
  RunLoop(r.ctx, [](Running& r, std::shared_ptr<Recorder> hooks) -> asio::awaitable<void> {
    Error notStarted = co_await r.server.Shutdown();
    EXPECT_EQ(notStarted.Message(), "server must be started before stopping it");
    co_await r.Start();
    Error again = co_await r.server.ListenAndServe();
    EXPECT_EQ(again.Message(), "Server[Server]: already running. Stop it before starting it again");

    // A second server on the same address: Init runs, the listen error
    // comes back, nothing else happens.
    auto otherServlet = std::make_shared<Recorder>();
    Server other(1);
    Loopback(other);
    other.Settings.Socket.Server.Connection.Address = r.server.Addr();
    other.Registry.Register("/webapp", otherServlet);
    Error inUse = co_await other.ListenAndServe();
    EXPECT_NE(inUse.Message().find("in use"), std::string::npos) << inUse.Message();
    EXPECT_EQ(otherServlet->Events(), std::vector<std::string>{"Init"});
    EXPECT_EQ((co_await other.Shutdown()).Message(), "server must be started before stopping it");

    // A second Shutdown while the first is under way is refused, so that
    // Destroy runs once.
    auto second = std::make_shared<std::optional<Error>>();
    asio::co_spawn(co_await asio::this_coro::executor,
                   [](Server& s, std::shared_ptr<std::optional<Error>> out) -> asio::awaitable<void> {
                     *out = co_await s.Shutdown();
                   }(r.server, second),
                   asio::detached);
    const Error first = co_await r.server.Shutdown(net::Clock::now() + 20s);
    EXPECT_TRUE(co_await Eventually([&] { return second->has_value(); }));
    const Error later = second->value_or(Error::New("not returned"));
    // Whichever came first shut the server down; the other was refused.
    EXPECT_NE(first.Ok(), later.Ok()) << first.Message() << " / " << later.Message();
    EXPECT_EQ((first ? first : later).Message(), "server must be started before stopping it");
    EXPECT_TRUE(co_await Eventually([&] { return r.served.has_value(); }));
    EXPECT_FALSE(r.served.value_or(Error::New("not returned")));
    EXPECT_EQ(r.servlet->Events(), (std::vector<std::string>{"Init", "OnStart", "OnStop", "Destroy"}));
    EXPECT_EQ(hooks->Events(), std::vector<std::string>{"Destroy"});
  }(r, hooks));
  const std::string log = r.log.Text();
  const auto started = log.find("info Server[Server]: Started");
  const auto stopped = log.find("info Server[Server]: Stopped");
  EXPECT_NE(started, std::string::npos) << log;
  EXPECT_NE(stopped, std::string::npos) << log;
  EXPECT_LT(started, stopped);
}

TEST(WebServer, ShutdownDestroysOnlyAfterOpenConnectionsAreTornDown) {
  Running r;
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    co_await r.Start();
    Reply rep = co_await r.Request(UpgradeRequest("/webapp"));
    EXPECT_EQ(rep.status, 101);
    EXPECT_TRUE(co_await Eventually([&] { return r.server.ConnectionSize() == 1; }));
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
    EXPECT_EQ(r.server.ConnectionSize(), 0);
    // OnStop may come before or after the connection's end; Destroy only
    // after it.
    auto ev = r.servlet->Events();
    std::erase(ev, std::string("OnStop"));
    EXPECT_EQ(ev, (std::vector<std::string>{"Init", "OnStart", "OnConnect", "Handle", "HandleEnd", "OnDisconnect",
                                            "Destroy"}));
    EXPECT_TRUE(r.servlet->Saw("OnStop"));
  }(r));
}

// A shutdown says "going away" to every member before it tears the
// connection down, so browsers reconnect elsewhere at once; the counts of
// upgrades, open connections and close codes follow.
TEST(WebServer, ShutdownSendsGoingAwayToEveryConnection) {
  Running r;
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    const metrics::Totals before = metrics::Sum();
    co_await r.Start();
    Reply a = co_await r.Request(UpgradeRequest("/webapp"));
    Reply b = co_await r.Request(UpgradeRequest("/webapp"));
    Reply refused = co_await r.Request(UpgradeRequest("/nowhere"));
    EXPECT_EQ(a.status, 101);
    EXPECT_EQ(b.status, 101);
    EXPECT_EQ(refused.status, 500);
    EXPECT_TRUE(co_await Eventually([&] { return r.server.ConnectionSize() == 2; }));
    EXPECT_EQ(metrics::Sum()[metrics::Gauge::ConnectionsOpen] - before[metrics::Gauge::ConnectionsOpen], 2);
    EXPECT_FALSE(co_await r.server.Shutdown(net::Clock::now() + 20s));
    for (Reply* rep : {&a, &b}) {
      auto m = co_await rep->conn->ReadMessage();
      const auto* ce = m.err.As<CloseError>();
      EXPECT_TRUE(ce != nullptr && ce->Code == CloseGoingAway && ce->Text == "going away") << m.err.Message();
    }
    const metrics::Totals after = metrics::Sum();
    EXPECT_EQ(after[metrics::Counter::UpgradeSwitched] - before[metrics::Counter::UpgradeSwitched], 2u);
    EXPECT_EQ(after[metrics::Counter::UpgradeInternal] - before[metrics::Counter::UpgradeInternal], 1u);
    EXPECT_EQ(after[metrics::Gauge::ConnectionsOpen], before[metrics::Gauge::ConnectionsOpen]);
    const std::size_t goingAway = metrics::CloseSlot(CloseGoingAway);
    EXPECT_EQ(after.closeSent[goingAway] - before.closeSent[goingAway], 2u);
  }(r));
}

// The server floods a client that never reads and never closes: the write
// side is stuck in a write when the stop comes. Shutdown gives up at its
// deadline, closes the connection, waits for its teardown and destroys.
TEST(WebServer, ShutdownHonoursItsDeadline) {
  Running r;
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    co_await r.Start();
    Reply rep = co_await r.Request(UpgradeRequest("/webapp"));
    EXPECT_EQ(rep.status, 101);
    EXPECT_TRUE(co_await Eventually([&] { return r.servlet->LastSession() != nullptr; }));
    auto session = r.servlet->LastSession();
    // Feed the write side from the connection's own loop until the stop.
    asio::co_spawn(session->get_executor(), [](std::shared_ptr<Session> s) -> asio::awaitable<void> {
      const std::string big(1 << 20, 'x');
      for (;;) {
        if (!co_await s->Write(big)) co_return;
      }
    }(session), asio::detached);
    co_await Sleep(100ms);  // the socket buffers fill up
    Error err = co_await r.server.Shutdown(net::Clock::now() + 200ms);
    EXPECT_EQ(err.Message(), "context deadline exceeded");
    EXPECT_EQ(r.server.ConnectionSize(), 0);
    auto ev = r.servlet->Events();
    EXPECT_EQ(ev.back(), "Destroy");
    EXPECT_NE(std::find(ev.begin(), ev.end(), "OnDisconnect"), ev.end());
  }(r));
}

}  // namespace
}  // namespace qf::server::socket::web
