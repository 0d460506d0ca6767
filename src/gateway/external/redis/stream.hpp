#pragma once
// The bytes under one Redis connection: the dialled socket as it is, or
// TLS over it. Bound to the socket's loop; one read and one write may be
// pending at once.
#include <cstddef>
#include <memory>

#include <boost/asio/buffer.hpp>

#include "lib/asio/asio.hpp"
#include "lib/net/tcp-conn.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::external::redis {

class Stream {
 public:
  using Socket = net::TcpConn::Socket;

  virtual ~Stream() = default;
  // At least one byte; the end of the stream is ErrEOF.
  virtual asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) = 0;
  // Every byte of `buf`.
  virtual asio::awaitable<Error> Write(asio::const_buffer buf) = 0;
  // At once; pending operations end with an error.
  virtual void Close() = 0;
  // The socket, when it alone carries the connection, so that the pool may
  // keep it idle off its loop; null for TLS, whose session state lives in
  // the stream.
  virtual Socket* Bare() { return nullptr; }
};

// A server that was reached but refused the connection's set-up: its TLS
// handshake or AUTH failed. A fault of the settings on one side or the
// other, which trying again does not mend by itself.
class SetUpError final : public TextError {
 public:
  using TextError::TextError;
};

// The socket itself.
std::unique_ptr<Stream> PlainStream(Stream::Socket socket);

}  // namespace qf::gateway::external::redis
