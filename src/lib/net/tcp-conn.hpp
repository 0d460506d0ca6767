#pragma once
// A network connection (TCP or Unix stream socket) with read and write
// deadlines, kept on the loop's clock. A deadline that passes while an
// operation is pending cancels that operation alone, which then fails with a
// time-out NetError.
#include <memory>
#include <string>

#include <boost/asio/generic/stream_protocol.hpp>

#include "lib/net/net-conn.hpp"

namespace qf::net {

class TcpConn final : public NetConn {
 public:
  using Socket = asio::generic::stream_protocol::socket;

  // `prefetched`: bytes already read from the socket (for example behind an
  // HTTP request) that the first reads deliver before the socket's own.
  explicit TcpConn(Socket socket, std::string prefetched = {});
  ~TcpConn() override;

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<Error> WaitReadable() override;
  void WhenReadable(ReadableListener& l) override;
  void WhenReadableSoon(ReadableListener& l) override;
  std::size_t TryRead(asio::mutable_buffer buf, Error& err) override;
  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override;
  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, Error& err) override;
  void SetReadDeadline(Deadline t) override;
  void SetWriteDeadline(Deadline t) override;
  Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor get_executor() override;

  Socket& socket();

  struct state;

 private:
  std::shared_ptr<state> st_;
};

std::unique_ptr<TcpConn> NewTcpConn(TcpConn::Socket socket, std::string prefetched = {});

// "host:port" for IP endpoints ("[::1]:80" for IPv6), the path for Unix ones.
std::string EndpointString(const asio::generic::stream_protocol::endpoint& ep);

}  // namespace qf::net
