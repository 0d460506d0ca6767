/*
 * Drives stream listeners over real loopback TCP and Unix sockets, from binding an address to
 * accepting, exchanging bytes and closing. Listen yields a Result that holds the listener, Addr()
 * tells which address was really bound, and Accept() is a coroutine that moves only while the
 * io_context runs. Client and server sides mostly share one loop, and their coroutines leave what
 * they saw in locals of the test. Those locals therefore have to outlive io.run() and are checked
 * only after it returns. Refused networks and addresses are tested without running a loop, since
 * Listen reports them directly.
 */
#include "lib/server/listener.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace qf::server {
namespace {

namespace ip = asio::ip;

// Accepts one connection on `l` and echoes what the peer sent back to it.
asio::awaitable<std::string> acceptAndEcho(StreamListener& l, bool tcp) {
  // A failed accept comes back as a Result and is turned into the returned text. The reads and
  // writes below throw instead, which reaches the co_spawn handler as an exception_ptr.
  auto sock = co_await l.Accept();
  if (!sock) co_return "accept failed: " + sock.error().Message();
  if (tcp) {
    // The option exists for TCP only, so the Unix test passes false for tcp. Small writes would
    // otherwise be held back while earlier data is unacknowledged.
    ip::tcp::no_delay noDelay;
    sock->get_option(noDelay);
    if (!noDelay.value()) co_return "accepted with Nagle's algorithm on";
  }
  std::array<char, 5> buf{};
  // Completes only when all five bytes are in, the length of "hello"; an earlier end of stream
  // throws.
  co_await asio::async_read(*sock, asio::buffer(buf), asio::use_awaitable);
  co_await asio::async_write(*sock, asio::buffer(buf), asio::use_awaitable);
  co_return std::string(buf.data(), buf.size());
}

// A template because TCP and Unix client sockets are different types.
template <class Client>
asio::awaitable<std::string> talk(Client& c) {
  // The string_view keeps the literal's terminating zero out of the buffer: five bytes are sent,
  // not six.
  co_await asio::async_write(c, asio::buffer(std::string_view("hello")), asio::use_awaitable);
  std::array<char, 5> buf{};
  co_await asio::async_read(c, asio::buffer(buf), asio::use_awaitable);
  co_return std::string(buf.data(), buf.size());
}

TEST(ListenerTest, TCPAcceptsARealConnection) {
  asio::io_context io;
  // Port 0 lets the system choose a free port, so parallel test runs do not collide; the real port
  // has to be read from Addr().
  auto l = Listen("tcp", "127.0.0.1:0", io.get_executor());
  ASSERT_TRUE(l) << l.error().Message();
  const std::string addr = (*l)->Addr();
  ASSERT_EQ(addr.rfind("127.0.0.1:", 0), 0u) << addr;
  const auto port = static_cast<unsigned short>(std::stoi(addr.substr(addr.find(':') + 1)));
  ASSERT_NE(port, 0);

  ip::tcp::socket client(io);
  std::string echoed, seen;
  // An ASSERT inside a handler leaves only the handler. The comparisons after the run still fail
  // then, because the string was never filled.
  asio::co_spawn(io, acceptAndEcho(**l, true), [&](std::exception_ptr e, std::string s) {
    ASSERT_FALSE(e);
    seen = std::move(s);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client.async_connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"), port), asio::use_awaitable);
        echoed = co_await talk(client);
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  // Both coroutines take turns on this thread; run() returns once neither has work left.
  io.run();
  EXPECT_EQ(seen, "hello");
  EXPECT_EQ(echoed, "hello");
}

// The acceptor's loop hands each connection to the loop that is to own it.
TEST(ListenerTest, AcceptBindsTheConnectionToTheGivenLoop) {
  asio::io_context io, owner;
  auto l = Listen("tcp4", "127.0.0.1:0", io.get_executor());
  ASSERT_TRUE(l) << l.error().Message();
  const std::string addr = (*l)->Addr();
  ip::tcp::socket client(io);
  // A blocking connect works before any accept is pending, because the kernel completes the
  // connection into the listener's backlog.
  client.connect(ip::tcp::endpoint(ip::make_address("127.0.0.1"),
                                   static_cast<unsigned short>(std::stoi(addr.substr(addr.find(':') + 1)))));

  // Empty until the coroutine stores its outcome, which tells an accept that failed from one that
  // never finished.
  std::optional<Result<StreamListener::Socket>> accepted;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { accepted.emplace(co_await (*l)->Accept(owner.get_executor())); },
      asio::detached);
  // Only the acceptor's loop runs. The owner loop never does, so the accept must complete without
  // it, and the blocking calls below need no loop either.
  io.run();
  ASSERT_TRUE(accepted.has_value());
  ASSERT_TRUE(*accepted) << accepted->error().Message();
  StreamListener::Socket& sock = **accepted;
  EXPECT_TRUE(sock.get_executor() == asio::any_io_executor(owner.get_executor()));

  asio::write(sock, asio::buffer(std::string_view("ping!")));
  std::array<char, 5> buf{};
  asio::read(client, asio::buffer(buf));
  EXPECT_EQ(std::string(buf.data(), buf.size()), "ping!");
}

TEST(ListenerTest, UnixListenerAcceptsAndRemovesItsFile) {
  asio::io_context io;
  // A writable array, since mkdtemp replaces the X characters in place.
  char dir[] = "/tmp/qf-listener-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/gw.sock";

  auto l = Listen("unix", path, io.get_executor());
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_EQ((*l)->Addr(), path);

  // A second listener on the same path fails and leaves the first one's
  // socket file in place.
  auto again = Listen("unix", path, io.get_executor());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().Message().find("bind"), std::string::npos) << again.error().Message();
  struct stat st {};
  // The file must still exist: the failed second listener must not unlink a path it does not own.
  ASSERT_EQ(::stat(path.c_str(), &st), 0);

  asio::local::stream_protocol::socket client(io);
  std::string echoed, seen;
  asio::co_spawn(io, acceptAndEcho(**l, false), [&](std::exception_ptr e, std::string s) {
    ASSERT_FALSE(e);
    seen = std::move(s);
  });
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await client.async_connect(asio::local::stream_protocol::endpoint(path), asio::use_awaitable);
        echoed = co_await talk(client);
      },
      [](std::exception_ptr e) { ASSERT_FALSE(e); });
  io.run();
  EXPECT_EQ(seen, "hello");
  EXPECT_EQ(echoed, "hello");

  // Close() returns an Error, and false means none. The socket file has to be gone afterwards,
  // also because rmdir removes only an empty directory.
  EXPECT_FALSE((*l)->Close());
  EXPECT_NE(::stat(path.c_str(), &st), 0);
  ::rmdir(dir);
}

TEST(ListenerTest, AddressInUseIsAnError) {
  asio::io_context io;
  auto first = Listen("tcp4", "127.0.0.1:0", io.get_executor());
  ASSERT_TRUE(first) << first.error().Message();
  const std::string addr = (*first)->Addr();
  for (const char* net : {"tcp", "tcp4"}) {
    auto second = Listen(net, addr, io.get_executor());
    ASSERT_FALSE(second) << net;
    EXPECT_TRUE(second.error().Is<NetError>());
    EXPECT_EQ(second.error().Message(),
              std::string("listen ") + net + " " + addr + ": bind: Address already in use");
  }
}

TEST(ListenerTest, RefusedNetworksAndAddresses) {
  struct Row {
    const char* network;
    const char* address;
    // Null where only the refusal is checked and not its wording.
    const char* error;
  };
  // Longer than the path field of a Unix socket address, which holds 108 bytes on Linux.
  const std::string longPath(200, 'x');
  const Row rows[] = {
      {"", "127.0.0.1:0", "listen : unknown network "},
      {"udp", "127.0.0.1:0", "listen udp: unknown network udp"},
      {"TCP", "127.0.0.1:0", "listen TCP: unknown network TCP"},
      {"unixgram", "/tmp/x.sock", "listen unixgram: unknown network unixgram"},
      {"tcp", "127.0.0.1", "listen tcp: address 127.0.0.1: missing port in address"},
      {"tcp", "", "listen tcp: address : missing port in address"},
      {"tcp", "::1:0", "listen tcp: address ::1:0: too many colons in address"},
      {"tcp", "[::1:0", "listen tcp: address [::1:0: missing ']' in address"},
      {"tcp", "127.0.0.1:65536", "listen tcp: address 127.0.0.1:65536: invalid port"},
      {"tcp", "127.0.0.1:no-such-service", "listen tcp: address 127.0.0.1:no-such-service: invalid port"},
      {"tcp4", "[::1]:0", "listen tcp4: address [::1]:0: no suitable address found"},
      {"tcp6", "127.0.0.1:0", "listen tcp6: address 127.0.0.1:0: no suitable address found"},
      {"unix", "", "listen unix: missing address"},
      {"unix", longPath.c_str(), nullptr},
  };
  asio::io_context io;
  for (const auto& r : rows) {
    auto l = Listen(r.network, r.address, io.get_executor());
    ASSERT_FALSE(l) << r.network << " " << r.address;
    if (r.error != nullptr) {
      EXPECT_EQ(l.error().Message(), r.error);
    }
  }
}

struct FormRow {
  const char* network;
  const char* address;
  const char* prefix;  // of Addr()
};

// Each listener is gone at the end of its row, before the next one binds. An ASSERT here ends only
// this function, so the remaining rows are skipped.
void ExpectForms(std::initializer_list<FormRow> rows) {
  asio::io_context io;
  for (const auto& r : rows) {
    auto l = Listen(r.network, r.address, io.get_executor());
    ASSERT_TRUE(l) << r.network << " " << r.address << ": " << l.error().Message();
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // the port behind it differs from run to run.
    EXPECT_EQ((*l)->Addr().rfind(r.prefix, 0), 0u) << (*l)->Addr();
  }
}

// Binding is tried as well as opening, because a host can support IPv6 sockets and yet have no ::1
// address.
bool HaveIPv6Loopback() {
  asio::io_context io;
  ip::tcp::acceptor a(io);
  boost::system::error_code ec;
  a.open(ip::tcp::v6(), ec);
  if (!ec) a.bind(ip::tcp::endpoint(ip::address_v6::loopback(), 0), ec);
  return !ec;
}

// An empty port counts as port 0, an empty host on tcp4 becomes the IPv4 wildcard, and localhost
// on plain tcp gives the IPv4 loopback.
TEST(ListenerTest, AddressForms) {
  ExpectForms({
      {"tcp", "127.0.0.1:", "127.0.0.1:"},
      {"tcp4", ":0", "0.0.0.0:"},
      {"tcp", "localhost:0", "127.0.0.1:"},
  });
}

TEST(ListenerTest, IPv6AddressForms) {
  if (!HaveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback on this host";
  ExpectForms({
      {"tcp6", "[::1]:0", "[::1]:"},
      {"tcp", "[::1]:0", "[::1]:"},
      {"tcp", ":0", "[::]:"},  // both families on one socket
  });
}

TEST(ListenerTest, CloseEndsAPendingAccept) {
  asio::io_context io;
  auto l = Listen("tcp", "127.0.0.1:0", io.get_executor());
  ASSERT_TRUE(l) << l.error().Message();
  std::optional<Error> pending, later;
  // Kept in a named variable because the coroutine reaches its captures through the lambda object,
  // which must outlive it.
  auto accept = [&](std::optional<Error>& got) -> asio::awaitable<void> {
    auto r = co_await (*l)->Accept();
    // Success is stored as an empty Error, so it differs from an accept that never ended, which
    // leaves the optional unset.
    got = r ? Error() : r.error();
  };
  asio::co_spawn(io, accept(pending), asio::detached);
  // Queued behind the coroutine's start, so the accept is already waiting when the listener
  // closes.
  asio::post(io, [&] { EXPECT_FALSE((*l)->Close()); });
  io.run();
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(*pending, ErrListenerClosed);
  EXPECT_EQ((*l)->Close(), ErrListenerClosed);

  // The loop stopped when it ran out of work. Without restart() the next run() would return at
  // once and `later` would stay empty.
  io.restart();
  asio::co_spawn(io, accept(later), asio::detached);
  io.run();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, ErrListenerClosed);
}

}  // namespace
}  // namespace qf::server
