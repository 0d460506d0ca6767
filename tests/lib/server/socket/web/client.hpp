#pragma once
// A small HTTP and WebSocket client for the server tests: raw requests with
// Beast's response parser, and after a 101 a client-mode connection over the
// same socket.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "lib/net/tcp-conn.hpp"
#include "lib/server/socket/conn.hpp"

namespace qf::server::socket::web::testing {

namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

inline tcp::endpoint Endpoint(const std::string& addr) {
  const auto colon = addr.rfind(':');
  return {asio::ip::make_address(addr.substr(0, colon)),
          static_cast<unsigned short>(std::stoi(addr.substr(colon + 1)))};
}

inline std::string UpgradeRequest(const std::string& target, const std::string& extra = "") {
  return "GET " + target +
         " HTTP/1.1\r\nHost: test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
         "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
         extra + "\r\n";
}

struct Reply {
  int status = 0;
  http::response<http::string_body> res;
  std::shared_ptr<SocketConn> conn;  // after a 101
  boost::system::error_code ec;
};

class Client {
 public:
  explicit Client(tcp::socket s) : sock_(std::move(s)) {}

  // `from`: the local address to dial from (127.0.0.2, ...); empty: any.
  static asio::awaitable<std::unique_ptr<Client>> Dial(const std::string& addr, const std::string& from = "") {
    tcp::socket s(co_await asio::this_coro::executor);
    if (!from.empty()) {
      s.open(tcp::v4());
      s.bind(tcp::endpoint(asio::ip::make_address(from), 0));
    }
    co_await s.async_connect(Endpoint(addr), asio::use_awaitable);
    co_return std::make_unique<Client>(std::move(s));
  }

  // Sends `raw` as it is and reads one response; a 101 turns the socket
  // into a client-mode WebSocket connection (bytes read past the response
  // included).
  asio::awaitable<Reply> Send(std::string raw) {
    co_await asio::async_write(sock_, asio::buffer(raw), asio::as_tuple(asio::use_awaitable));
    co_return co_await Receive();
  }

  // Reads one response, as Send does.
  asio::awaitable<Reply> Receive() {
    Reply r;
    http::response_parser<http::string_body> p;
    p.skip(false);
    auto [ec, n] = co_await http::async_read_header(sock_, buf_, p, asio::as_tuple(asio::use_awaitable));
    if (!ec && p.get().result_int() != 101) {
      std::tie(ec, n) = co_await http::async_read(sock_, buf_, p, asio::as_tuple(asio::use_awaitable));
    }
    r.ec = ec;
    if (ec) co_return r;
    r.res = p.release();
    r.status = static_cast<int>(r.res.result_int());
    if (r.status == 101) {
      std::string rest = boost::beast::buffers_to_string(buf_.data());
      r.conn = NewConn(net::NewTcpConn(net::TcpConn::Socket(std::move(sock_)), std::move(rest)), false, 0, 0);
    }
    co_return r;
  }

  tcp::socket& Socket() { return sock_; }

 private:
  tcp::socket sock_;
  boost::beast::flat_buffer buf_;
};

inline std::string HeaderOf(const http::response<http::string_body>& res, std::string_view name) {
  auto it = res.find(name);
  return it == res.end() ? std::string("<none>") : std::string(it->value());
}

}  // namespace qf::server::socket::web::testing
