#pragma once
// A TLS connection over a stream socket, with read and write deadlines like
// TcpConn's. OpenSSL works on the socket's descriptor itself: a read is one
// system call into OpenSSL's record buffer, and with no bytes in flight the
// connection holds no record buffers at all (SSL_MODE_RELEASE_BUFFERS).
#include <memory>
#include <string>

#include <boost/asio/generic/stream_protocol.hpp>

#include "lib/net/net-conn.hpp"
#include "lib/net/tls-context.hpp"

namespace qf::net {

class TlsConn final : public NetConn {
 public:
  using Socket = asio::generic::stream_protocol::socket;

  // `serverName`, client side only: sent for SNI when it is a host name,
  // and the name (or IP address) the certificate must hold unless the
  // context verifies nothing.
  TlsConn(Socket socket, SslCtxPtr ctx, bool server, std::string serverName = {});
  ~TlsConn() override;

  // The TLS handshake, under the read and write deadlines. A server side
  // makes its TLS state only once the peer's first bytes are there, so a
  // connection that never speaks costs no more than a plain one. Reads and
  // writes before it has succeeded fail.
  asio::awaitable<Error> Handshake();

  // Plaintext that the next reads deliver before the connection's own (what
  // an HTTP reader took past its request).
  void Unread(std::string bytes);

  // The protocol ALPN agreed, empty when none.
  std::string Protocol() const;

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<Error> WaitReadable() override;
  void WhenReadable(ReadableListener& l) override;
  std::size_t TryRead(asio::mutable_buffer buf, Error& err) override;
  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override;
  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, Error& err) override;
  void SetReadDeadline(Deadline t) override;
  void SetWriteDeadline(Deadline t) override;
  // Sends close_notify when the connection is sound, without waiting for
  // the peer's, then closes the socket.
  Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor get_executor() override;

  struct state;

 private:
  std::shared_ptr<state> st_;
};

std::unique_ptr<TlsConn> NewTlsServerConn(TlsConn::Socket socket, SslCtxPtr ctx);
std::unique_ptr<TlsConn> NewTlsClientConn(TlsConn::Socket socket, SslCtxPtr ctx, std::string serverName);

}  // namespace qf::net
