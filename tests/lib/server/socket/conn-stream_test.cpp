// The connection over a real stream socket pair, where writes can be cut
// short by the kernel and finish asynchronously.
#include <gtest/gtest.h>

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "lib/net/run.hpp"
#include "lib/net/tcp-conn.hpp"
#include "lib/server/socket/conn.hpp"

namespace qf::server::socket {
namespace {

using qf::testing::Await;

TEST(SocketOverStream, LargeMessagesCrossAUnixSocketBothWays) {
  asio::io_context ctx;
  asio::local::stream_protocol::socket s1(ctx), s2(ctx);
  asio::local::connect_pair(s1, s2);
  // The descriptor moves from the local socket to a generic one; release keeps the first from
  // closing it too.
  auto wrap = [&ctx](asio::local::stream_protocol::socket& s) {
    return net::NewTcpConn(net::TcpConn::Socket(ctx, asio::generic::stream_protocol(AF_UNIX, SOCK_STREAM), s.release()));
  };
  auto server = NewConn(wrap(s1), true, 0, 0);
  auto client = NewConn(wrap(s2), false, 0, 0);
  // A little over 3 MiB, with an odd tail. The factor 131 is odd, so the bytes repeat after 256
  // and a shifted piece shows.
  std::string big(3 * 1024 * 1024 + 7, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131);

  ReadMessageResult atClient, atServer;
  // No captures: the coroutine frame keeps its parameters, and big outlives the run below.
  auto send = [](std::shared_ptr<SocketConn> c, const std::string& data, int n) -> asio::awaitable<void> {
    for (int i = 0; i < n; ++i) EXPECT_TRUE((co_await c->WriteMessage(BinaryMessage, data)).Ok());
  };
  auto recv = [](std::shared_ptr<SocketConn> c, ReadMessageResult& out, int n) -> asio::awaitable<void> {
    // Keeps the last result alone; a failed first read would show there too, since read failures
    // stick.
    for (int i = 0; i < n; ++i) out = co_await c->ReadMessage();
  };
  // All four must be started before run, since a large write can finish only while the other end
  // is reading.
  asio::co_spawn(ctx, send(server, big, 2), asio::detached);
  asio::co_spawn(ctx, send(client, big, 2), asio::detached);
  asio::co_spawn(ctx, recv(client, atClient, 2), asio::detached);
  asio::co_spawn(ctx, recv(server, atServer, 2), asio::detached);
  ctx.run();
  ASSERT_TRUE(atClient.err.Ok()) << atClient.err.Message();
  ASSERT_TRUE(atServer.err.Ok()) << atServer.err.Message();
  EXPECT_TRUE(atClient.data == big);
  EXPECT_TRUE(atServer.data == big);
}

}  // namespace
}  // namespace qf::server::socket
