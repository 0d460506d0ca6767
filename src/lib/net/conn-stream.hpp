#pragma once
// A NetConn seen as an Asio stream, for code written against streams
// (Beast's HTTP reads and writes). Each operation runs as a task of its own
// on the connection's loop: meant for a short exchange such as an HTTP
// request, not for a connection's whole life.
#include <cstddef>
#include <utility>
#include <vector>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/error_code.hpp>

#include "lib/net/net-conn.hpp"

namespace qf::net {

class ConnStream {
 public:
  using executor_type = asio::any_io_executor;
  using result = std::pair<boost::system::error_code, std::size_t>;

  explicit ConnStream(NetConn& conn) : conn_(&conn) {}

  executor_type get_executor() const { return conn_->get_executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    asio::mutable_buffer first;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      if (asio::mutable_buffer(*it).size() > 0) {
        first = *it;
        break;
      }
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, NetConn* c, asio::mutable_buffer b) {
          asio::co_spawn(c->get_executor(), readSome(*c, b), completion(std::move(handler)));
        },
        token, conn_, first);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    std::vector<asio::const_buffer> all;
    for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
      if (asio::const_buffer(*it).size() > 0) all.emplace_back(*it);
    }
    return asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [](auto handler, NetConn* c, std::vector<asio::const_buffer> b) {
          asio::co_spawn(c->get_executor(), writeAll(*c, std::move(b)), completion(std::move(handler)));
        },
        token, conn_, std::move(all));
  }

 private:
  template <class Handler>
  static auto completion(Handler h) {
    return [h = std::move(h)](std::exception_ptr, result r) mutable { std::move(h)(r.first, r.second); };
  }
  static asio::awaitable<result> readSome(NetConn& c, asio::mutable_buffer b);
  // A write that takes every byte: a stream's write_some may take fewer,
  // never more.
  static asio::awaitable<result> writeAll(NetConn& c, std::vector<asio::const_buffer> b);

  NetConn* conn_;
};

// The error code a stream user expects for a connection's error: the end
// of the stream as asio::error::eof, a time-out as asio::error::timed_out.
boost::system::error_code ToErrorCode(const Error& e);

}  // namespace qf::net
