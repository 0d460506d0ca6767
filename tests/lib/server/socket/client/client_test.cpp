// Dialling: URLs, a refused connection, a server that never answers the
// upgrade, and a real upgrade against a one-shot server on loopback.
#include "lib/server/socket/client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include "lib/net/run.hpp"
#include "lib/server/socket/web/util.hpp"

namespace qf::server::socket::client {
namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using qf::testing::Await;

TEST(ClientURL, Resolve) {
  auto t = ResolveURL("ws://127.0.0.1:9001/webapp?authToken=a%20b");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->hostPort, "127.0.0.1:9001");
  EXPECT_EQ(t->target, "/webapp?authToken=a%20b");
  EXPECT_EQ(t->endpoint, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 9001));
  // Without a path the target becomes "/", and without a port the scheme chooses it: 80 for ws
  // and, further down, 443 for wss.
  auto bare = ResolveURL("ws://127.0.0.1");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->target, "/");
  EXPECT_EQ(bare->endpoint.port(), 80);
  EXPECT_FALSE(bare->tls);
  auto secure = ResolveURL("wss://127.0.0.1/webapp");
  ASSERT_TRUE(secure) << secure.error().Message();
  EXPECT_TRUE(secure->tls);
  EXPECT_EQ(secure->host, "127.0.0.1");
  EXPECT_EQ(secure->endpoint.port(), 443);
  // Refused are an empty string, a missing scheme, the http and https schemes, and an IPv6 bracket
  // that is not closed.
  for (const char* bad : {"", "127.0.0.1:80", "http://127.0.0.1/", "https://127.0.0.1/", "ws://[::1"}) {
    auto r = ResolveURL(bad);
    EXPECT_FALSE(r) << bad;
  }
}

// A listener on loopback whose one connection `serve` handles.
class OneShot {
 public:
  // Port 0 lets the system pick a free port, which URL() reads back from the acceptor. The
  // acceptor listens once it is built, so a client can connect before async_accept runs. io_ must
  // stay declared before acceptor_, which is constructed from it and has to be destroyed first.
  OneShot() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  std::string URL(const std::string& path = "/") const {
    return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + path;
  }
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

asio::awaitable<void> answer(tcp::acceptor& acceptor, std::string status, bool correctAccept) {
  auto sock = co_await acceptor.async_accept(asio::use_awaitable);
  std::string head;
  co_await asio::async_read_until(sock, asio::dynamic_buffer(head), "\r\n\r\n", asio::use_awaitable);
  // 19 is the length of "Sec-WebSocket-Key: ", so at points to the key's first character and the
  // substring below stops before its line end. The search is case-sensitive and relies on the
  // client writing the name this way.
  const auto at = head.find("Sec-WebSocket-Key: ") + 19;
  const std::string key = head.substr(at, head.find("\r\n", at) - at);
  std::string res = "HTTP/1.1 " + status + "\r\n";
  if (status.starts_with("101")) {
    res += "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           (correctAccept ? web::computeAcceptKey(key) : std::string("AAAAAAAAAAAAAAAAAAAAAAAAAAA=")) + "\r\n";
  } else {
    res += "Content-Length: 0\r\n";
  }
  // A text frame "hi" right behind the answer, in the same write.
  res += "\r\n";
  // 0x81 marks a final text frame and 0x02 is its length, unmasked as a server's frames are.
  res += std::string("\x81\x02hi", 4);
  co_await asio::async_write(sock, asio::buffer(res), asio::use_awaitable);
  // Hold the socket until the client is done with it.
  char b[1];
  // as_tuple turns the client's disconnect into an error value instead of an exception, so the
  // coroutine ends normally and the socket closes with it.
  co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
}

TEST(ClientDial, UpgradesAndReadsWhatCameBehindTheAnswer) {
  OneShot server;
  asio::co_spawn(server.io_, answer(server.acceptor_, "101 Switching Protocols", true), asio::detached);
  auto t = ResolveURL(server.URL("/x?y=1"));
  ASSERT_TRUE(t);
  // The lambda captures by reference and is itself a temporary, but it lives until the end of this
  // full expression, and by then Await has run the coroutine to its result.
  auto c = Await(server.io_, [&]() -> asio::awaitable<Result<std::shared_ptr<SocketConn>>> {
    auto conn = co_await Dial(*t, false, 10s);
    if (!conn) co_return conn;
    auto m = co_await (*conn)->ReadMessage();
    EXPECT_FALSE(m.err) << m.err.Message();
    EXPECT_EQ(m.messageType, TextMessage);
    EXPECT_EQ(m.data, "hi");
    EXPECT_FALSE((*conn)->Close());
    co_return conn;
  }());
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->IsServer());
}

TEST(ClientDial, Failures) {
  struct Case {
    const char* name;
    std::string status;  // empty: the server never answers
    bool correctAccept;
    std::string want;
  };
  const Case cases[] = {
      {"refused upgrade", "406 Not Acceptable", true, "handshake: status 406"},
      {"wrong accept key", "101 Switching Protocols", false, "handshake: wrong Sec-WebSocket-Accept"},
      {"no answer", "", true, "handshake: timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot server;
    if (!c.status.empty()) {
      asio::co_spawn(server.io_, answer(server.acceptor_, c.status, c.correctAccept), asio::detached);
    } else {
      // The lambda has no captures because the closure is gone after this statement while the
      // coroutine still has to run. The acceptor comes in as a parameter, and the coroutine frame
      // keeps that reference.
      asio::co_spawn(server.io_, [](tcp::acceptor& a) -> asio::awaitable<void> {
        auto sock = co_await a.async_accept(asio::use_awaitable);
        // Reads the request and says nothing, until the client goes.
        char b[512];
        for (;;) {
          auto [ec, n] = co_await sock.async_read_some(asio::buffer(b), asio::as_tuple(asio::use_awaitable));
          if (ec) co_return;
        }
      }(server.acceptor_), asio::detached);
    }
    auto t = ResolveURL(server.URL());
    ASSERT_TRUE(t);
    // Only the silent server uses up the 300 ms; the other two cases fail on the answer they read.
    auto r = Await(server.io_, Dial(*t, false, 300ms));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.want)) << r.error().Message();
    // A refusal by HTTP status has its own error type, which tells it apart from a wrong accept
    // key or a timeout.
    EXPECT_EQ(r.error().Is<UpgradeStatusError>(), c.status.starts_with("406"));
  }

  // Nothing listens: the port of a listener closed again.
  asio::io_context io;
  std::uint16_t port = 0;
  {
    tcp::acceptor a(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = a.local_endpoint().port();
  }
  auto t = ResolveURL("ws://127.0.0.1:" + std::to_string(port) + "/");
  ASSERT_TRUE(t);
  auto r = Await(io, Dial(*t, false, 10s));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "connect: Connection refused");
}

}  // namespace
}  // namespace qf::server::socket::client
