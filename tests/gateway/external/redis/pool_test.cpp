#include "gateway/external/redis/pool.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "gateway/external/redis/redis-server.hpp"
#include "gateway/external/redis/redis.hpp"
#include "gateway/external/redis/tls.hpp"
#include "lib/configuration/util.hpp"
#include "lib/logging/log-capture.hpp"
#include "lib/net/run.hpp"
#include "lib/tls/certs.hpp"

namespace qf::gateway::external::redis {
namespace {

using qf::testing::RunLoop;
using testing::RedisServer;

asio::awaitable<std::string> ping(Conn& c) {
  std::vector<std::string> cmd{"PING"};
  auto r = co_await c.Do(std::move(cmd));
  co_return r ? r->str : "error: " + r.error().Message();
}

asio::awaitable<std::int64_t> clientId(Conn& c) {
  std::vector<std::string> cmd{"CLIENT", "ID"};
  auto r = co_await c.Do(std::move(cmd));
  co_return r ? r->integer : -1;
}

TEST(RedisPackage, InitialisesWithoutDialling) {
  logging::testing::LogCapture log;
  // Nothing listens there: a dial at set-up would be noticed.
  const app::config::external::Redis section{"tcp", "127.0.0.1:1"};
  auto made = NewPool(&section);
  ASSERT_TRUE(made && *made);
  const std::shared_ptr<Pool> pool = *made;
  EXPECT_EQ(pool->ActiveCount(), 0u);
  EXPECT_EQ(log.Text(), "info Redis: initialized [tcp:127.0.0.1:1]\n");
  EXPECT_FALSE(pool->Close());

  auto none = NewPool(nullptr);
  EXPECT_TRUE(none);
  EXPECT_FALSE(none && *none);
  EXPECT_EQ(log.Text(), "info Redis: initialized [tcp:127.0.0.1:1]\n");
}

// A TLS set-up that cannot be made is an error for the caller to judge;
// no pool, nothing logged.
TEST(RedisPackage, ATLSSetUpThatCannotBeMadeIsTheError) {
  logging::testing::LogCapture log;
  app::config::external::Redis section{"tcp", "127.0.0.1:1"};
  section.TLS = std::make_unique<app::config::external::TLS>();
  section.TLS->CA = "not a PEM certificate";  // what the CA file held
  auto pool = NewPool(&section);
  EXPECT_FALSE(pool);
  if (!pool) {
    EXPECT_EQ(pool.error().Message().rfind("Redis: TLS: cannot load the CA certificates: ", 0), 0u) << pool.error().Message();
  }
  EXPECT_EQ(log.Text(), "");
}

// The fourth borrower, on another loop, waits until one of three is given
// back, and neither loop is blocked meanwhile.
TEST(Pool, BorrowersWaitBeyondMaxActive) {
  RedisServer server;
  auto pool = Pool::New("tcp", server.Address(), kPoolOptions);
  qf::testing::LoopThread other;
  asio::io_context ctx;
  RunLoop(ctx, [&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Conn>> out;
    for (int i = 0; i < 3; ++i) {
      out.push_back(co_await pool->Borrow());
      EXPECT_EQ(co_await ping(*out.back()), "PONG");
    }
    EXPECT_EQ(pool->ActiveCount(), 3u);
    auto fourth = asio::co_spawn(other.ctx, pool->Borrow(), asio::use_future);
    // Both loops still serve while the fourth waits.
    EXPECT_EQ(co_await ping(*out[0]), "PONG");
    EXPECT_EQ(co_await asio::co_spawn(other.ctx, ping(*out[1]), asio::use_awaitable), "PONG");
    EXPECT_EQ(fourth.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    EXPECT_FALSE(out[0]->Close());
    auto conn = fourth.get();
    EXPECT_EQ(conn->GetExecutor(), asio::any_io_executor(other.ctx.get_executor()));
    EXPECT_EQ(asio::co_spawn(other.ctx, ping(*conn), asio::use_future).get(), "PONG");
    EXPECT_EQ(pool->ActiveCount(), 3u);
    asio::co_spawn(other.ctx, [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
      EXPECT_FALSE(c->Close());
      co_return;
    }(conn), asio::use_future).get();
    EXPECT_EQ(pool->ActiveCount(), 3u);  // one of them idle
    EXPECT_EQ(pool->IdleCount(), 1u);
  }());
}

TEST(Pool, CloseWakesWaitingBorrowers) {
  RedisServer server;
  auto pool = Pool::New("tcp", server.Address(), kPoolOptions);
  asio::io_context ctx;
  RunLoop(ctx, [&]() -> asio::awaitable<void> {
    std::vector<std::shared_ptr<Conn>> out;
    for (int i = 0; i < 3; ++i) out.push_back(co_await pool->Borrow());
    std::shared_ptr<Conn> waiting;
    asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { waiting = co_await pool->Borrow(); }, asio::detached);
    EXPECT_EQ(co_await ping(*out[0]), "PONG");
    EXPECT_FALSE(waiting);
    EXPECT_FALSE(pool->Close());
    EXPECT_TRUE(co_await qf::testing::Eventually([&] { return waiting != nullptr; }));
    EXPECT_EQ(waiting->Err(), ErrPoolClosed);
    EXPECT_EQ(co_await ping(*waiting), "error: Redis: connection pool closed");
    // Borrowed ones still work until given back.
    EXPECT_EQ(co_await ping(*out[1]), "PONG");
  }());
}

// A failed dial is no failure of Borrow: the connection carries the error
// to its first use, and holds no place in the pool.
TEST(Pool, FailedDialSurfacesOnFirstUse) {
  RedisServer server;
  const std::string closedPort = "127.0.0.1:" + std::to_string(server.Port());
  server.Kill();
  struct Case {
    std::string network, address, message;
  };
  const Case cases[] = {
      {"tcp", closedPort, "dial tcp " + closedPort + ": connect: Connection refused"},
      {"tcp4", closedPort, "dial tcp4 " + closedPort + ": connect: Connection refused"},
      {"unix", "/nonexistent/redis.sock", "dial unix /nonexistent/redis.sock: connect: No such file or directory"},
      {"tcp", "localhost", "dial tcp localhost: missing port in address"},
      {"udp", "127.0.0.1:6379", "dial udp: unknown network udp"},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network + " " + c.address);
    auto pool = Pool::New(c.network, c.address, kPoolOptions);
    RunLoop(ctx, [&]() -> asio::awaitable<void> {
      auto conn = co_await pool->Borrow();
      EXPECT_EQ(conn->Err().Message(), c.message);
      EXPECT_EQ(pool->ActiveCount(), 0u);
      std::vector<std::string> cmd{"PING"};
      EXPECT_EQ((co_await conn->Send(cmd)).Message(), c.message);
      auto r = co_await conn->Receive();
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().Message(), c.message);
      }
      EXPECT_EQ(co_await ping(*conn), "error: " + c.message);
    }());
  }
}

// A listener whose queue is full drops further SYNs without a word, as a
// host that is gone does: the dial gives up instead of waiting out the
// kernel's retries.
TEST(Pool, AConnectWithoutAnswerIsGivenUp) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 4; ++i) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    (void)::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
    queued.push_back(c);
  }
  const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto pool = Pool::New("tcp", address, kPoolOptions);
  asio::io_context ctx;
  RunLoop(ctx, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->Borrow();
    EXPECT_EQ(conn->Err().Message(), "dial tcp " + address + ": connect: Connection timed out");
  }());
  for (int c : queued) ::close(c);
  ::close(listener);
}

TEST(Pool, DialsUnixSockets) {
  const std::string path = ::testing::TempDir() + "qf-redis-" + std::to_string(::getpid()) + ".sock";
  RedisServer server(path);
  auto pool = Pool::New("unix", path, kPoolOptions);
  asio::io_context ctx;
  RunLoop(ctx, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->Borrow();
    EXPECT_EQ(co_await ping(*conn), "PONG");
  }());
}

// With the gateway pool's settings (a lifetime of one nanosecond) a connection
// given back is never lent again; with ages unlimited the one idle
// connection is, and only a whole connection that owes no reply is kept.
TEST(Pool, IdleConnections) {
  RedisServer server;
  asio::io_context ctx;
  RunLoop(ctx, [&]() -> asio::awaitable<void> {
    auto pool = Pool::New("tcp", server.Address(), kPoolOptions);
    auto a = co_await pool->Borrow();
    const auto first = co_await clientId(*a);
    EXPECT_FALSE(a->Close());
    auto b = co_await pool->Borrow();
    EXPECT_NE(co_await clientId(*b), first);
    EXPECT_FALSE(b->Close());

    auto keeping = Pool::New("tcp", server.Address(), PoolOptions{.MaxIdle = 1, .MaxActive = 3});
    auto c = co_await keeping->Borrow();
    auto d = co_await keeping->Borrow();
    const auto cid = co_await clientId(*c);
    EXPECT_FALSE(c->Close());
    EXPECT_FALSE(d->Close());
    EXPECT_EQ(keeping->IdleCount(), 1u);  // the older one was closed
    auto e = co_await keeping->Borrow();
    EXPECT_EQ(keeping->IdleCount(), 0u);
    EXPECT_NE(co_await clientId(*e), cid);  // d, the one given back last

    // A command whose reply was not read, and a subscribed connection, are
    // closed when given back.
    std::vector<std::string> cmd{"PING"};
    EXPECT_FALSE(co_await e->Send(cmd));
    EXPECT_FALSE(e->Close());
    EXPECT_EQ(keeping->IdleCount(), 0u);
    auto f = co_await keeping->Borrow();
    std::vector<std::string> sub{"SUBSCRIBE", "x"};
    EXPECT_TRUE(co_await f->Do(sub));
    EXPECT_FALSE(f->Close());
    EXPECT_EQ(keeping->IdleCount(), 0u);
    EXPECT_EQ(keeping->ActiveCount(), 0u);
  }());
}

// An idle connection lent to a borrower on another loop works there.
TEST(Pool, IdleConnectionMovesToTheBorrowersLoop) {
  RedisServer server;
  auto pool = Pool::New("tcp", server.Address(), PoolOptions{.MaxIdle = 1, .MaxActive = 3});
  qf::testing::LoopThread other;
  asio::io_context ctx;
  RunLoop(ctx, [&]() -> asio::awaitable<void> {
    auto a = co_await pool->Borrow();
    const auto id = co_await clientId(*a);
    EXPECT_FALSE(a->Close());
    auto b = asio::co_spawn(other.ctx, pool->Borrow(), asio::use_future).get();
    EXPECT_EQ(b->GetExecutor(), asio::any_io_executor(other.ctx.get_executor()));
    EXPECT_EQ(asio::co_spawn(other.ctx, clientId(*b), asio::use_future).get(), id);
    asio::co_spawn(other.ctx, [](std::shared_ptr<Conn> c) -> asio::awaitable<void> {
      EXPECT_FALSE(c->Close());
      co_return;
    }(b), asio::use_future).get();
  }());
}

asio::awaitable<std::string> whoami(Conn& c) {
  std::vector<std::string> cmd{"ACL", "WHOAMI"};
  auto r = co_await c.Do(std::move(cmd));
  co_return r ? r->str : "error: " + r.error().Message();
}

const char* const kWrongPass = "Redis: AUTH failed: WRONGPASS invalid username-password pair or user is disabled.";

// A server with a password for the default user and an ACL user beside it.
std::vector<std::string> passwordArgs() {
  return {"--requirepass", "s3cret", "--user", "gw", "on", ">gw-pass", "~*", "&*", "+@all"};
}
const std::vector<std::string> kCliPassword{"--no-auth-warning", "-a", "s3cret"};

// Every new connection says AUTH before it is lent; a refusal is the
// connection's error, a SetUpError with the server's reason, and holds no
// place in the pool.
TEST(Pool, AuthenticatesEveryNewConnection) {
  RedisServer server("", passwordArgs(), kCliPassword);
  struct Case {
    std::string name, username, password, user, error;  // user: ACL WHOAMI, or the reply to it
  };
  const Case cases[] = {
      {"no AUTH", "", "", "NOAUTH Authentication required.", ""},
      {"default user", "", "s3cret", "default", ""},
      {"ACL user", "gw", "gw-pass", "gw", ""},
      {"wrong password", "", "wrong", "", kWrongPass},
      {"another user's password", "gw", "s3cret", "", kWrongPass},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialOptions dial;
    dial.Username = c.username;
    dial.Password = c.password;
    auto pool = Pool::New("tcp", server.Address(), kPoolOptions, dial);
    RunLoop(ctx, [&]() -> asio::awaitable<void> {
      for (int i = 0; i < 2; ++i) {  // and again for a second connection
        auto conn = co_await pool->Borrow();
        EXPECT_EQ(conn->Err().Message(), c.error);
        if (c.error.empty()) {
          EXPECT_EQ(co_await whoami(*conn), c.user);
        } else {
          EXPECT_TRUE(conn->Err().Is<SetUpError>());
          EXPECT_EQ(pool->ActiveCount(), 0u);
        }
        EXPECT_FALSE(conn->Close());
      }
    }());
  }
}

// TLS, with the server asking for the gateway's certificate and a
// password, against a CA and names that are right or wrong.
TEST(Pool, TLS) {
  const qf::testing::TestCA ca;
  const qf::testing::TestCA stranger("stranger-ca");
  const auto redis = ca.Issue("redis", "IP:127.0.0.1,DNS:localhost");
  const auto gw = ca.Issue("gw", "DNS:gw");
  const int tlsPort = RedisServer::FreePort();
  std::vector<std::string> args = passwordArgs();
  args.insert(args.end(), {"--tls-port", std::to_string(tlsPort), "--tls-cert-file", redis.cert, "--tls-key-file",
                           redis.key, "--tls-ca-cert-file", ca.CA(), "--tls-auth-clients", "yes"});
  RedisServer server("", args, kCliPassword);
  const std::string tlsAddress = "127.0.0.1:" + std::to_string(tlsPort);
  auto read = [](const std::string& path) {
    auto text = qf::configuration::ReadFile(path);
    EXPECT_TRUE(text) << path;
    return text ? *text : std::string();
  };
  app::config::external::TLS good;
  good.CA = read(ca.CA());
  good.Cert = read(gw.cert);
  good.Key = read(gw.key);
  struct Case {
    std::string name, address;
    app::config::external::TLS tls;
    std::string error;  // the connection's error after the borrow, "" when PING is answered
  };
  auto with = [&](auto change) {
    app::config::external::TLS t = good;
    change(t);
    return t;
  };
  const std::string refused = "Redis: TLS handshake with " + tlsAddress + ": certificate verify failed: ";
  const Case cases[] = {
      {"the CA, the address's IP", tlsAddress, good, ""},
      {"the CA, a name", "localhost:" + std::to_string(tlsPort), good, ""},
      {"serverName in the certificate", tlsAddress, with([](auto& t) { t.ServerName = "localhost"; }), ""},
      {"serverName not in the certificate", tlsAddress, with([](auto& t) { t.ServerName = "redis.example"; }),
       refused + "hostname mismatch"},
      {"another CA", tlsAddress, with([&](auto& t) { t.CA = read(stranger.CA()); }),
       refused + "self-signed certificate in certificate chain"},
      {"the system's roots", tlsAddress, with([](auto& t) { t.CA.clear(); }),
       refused + "self-signed certificate in certificate chain"},
      {"the plain port", server.Address(), good,
       "Redis: TLS handshake with " + server.Address() + ": no answer within 300 ms"},
  };
  asio::io_context ctx;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto tls = TLSClient::New(c.tls, "tcp", c.address, std::chrono::milliseconds(300));
    ASSERT_TRUE(tls) << tls.error().Message();
    DialOptions dial;
    dial.TLS = *tls;
    dial.Password = "s3cret";
    auto pool = Pool::New("tcp", c.address, PoolOptions{.MaxIdle = 1, .MaxActive = 3}, dial);
    RunLoop(ctx, [&]() -> asio::awaitable<void> {
      auto conn = co_await pool->Borrow();
      EXPECT_EQ(conn->Err().Message(), c.error);
      if (!c.error.empty()) {
        EXPECT_TRUE(conn->Err().Is<SetUpError>());
        co_return;
      }
      EXPECT_EQ(co_await whoami(*conn), "default");  // AUTH went over TLS
      EXPECT_FALSE(conn->Close());
      // A TLS session cannot leave its loop as a bare socket: not kept.
      EXPECT_EQ(pool->IdleCount(), 0u);
      EXPECT_EQ(pool->ActiveCount(), 0u);
    }());
  }

  // Without the gateway's certificate the server refuses the connection
  // after the client's part of the handshake (TLS 1.3): the refusal comes
  // with the first reply, which the set-up waits for, with a password
  // (AUTH) or without one (PING).
  auto tls = TLSClient::New(with([](auto& t) { t.Cert.clear(); t.Key.clear(); }), "tcp", tlsAddress);
  ASSERT_TRUE(tls);
  for (const std::string password : {"s3cret", ""}) {
    SCOPED_TRACE("password \"" + password + "\"");
    DialOptions dial;
    dial.TLS = *tls;
    dial.Password = password;
    auto pool = Pool::New("tcp", tlsAddress, kPoolOptions, dial);
    RunLoop(ctx, [&]() -> asio::awaitable<void> {
      auto conn = co_await pool->Borrow();
      EXPECT_TRUE(conn->Err().Is<SetUpError>());
      EXPECT_EQ(conn->Err().Message().rfind("Redis: TLS with " + tlsAddress + ": ", 0), 0u) << conn->Err().Message();
      EXPECT_EQ(pool->ActiveCount(), 0u);
    }());
  }
}

// The server going away breaks the connection for good.
TEST(Conn, BrokenConnectionStaysBroken) {
  RedisServer server;
  auto pool = Pool::New("tcp", server.Address(), kPoolOptions);
  asio::io_context ctx;
  RunLoop(ctx, [&]() -> asio::awaitable<void> {
    auto conn = co_await pool->Borrow();
    EXPECT_EQ(co_await ping(*conn), "PONG");
    server.Kill();
    auto r = co_await conn->Receive();
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error(), ErrEOF);
    }
    EXPECT_EQ(conn->Err(), ErrEOF);
    server.Start();
    EXPECT_EQ(co_await ping(*conn), "error: EOF");
    EXPECT_FALSE(conn->Close());
    EXPECT_EQ(pool->ActiveCount(), 0u);
  }());
}

}  // namespace
}  // namespace qf::gateway::external::redis
