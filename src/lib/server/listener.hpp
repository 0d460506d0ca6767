#pragma once
// The stream listener a server accepts its connections on.
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/generic/stream_protocol.hpp>

#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server {

// Accept on a listener that has been closed.
extern const Error ErrListenerClosed;

// A listening stream socket (TCP or Unix). Use it from its executor only.
class StreamListener {
 public:
  using Protocol = asio::generic::stream_protocol;
  using Acceptor = asio::basic_socket_acceptor<Protocol, asio::any_io_executor>;
  using Socket = asio::basic_stream_socket<Protocol, asio::any_io_executor>;

  StreamListener(Acceptor acceptor, std::string addr, std::string unlinkPath);
  StreamListener(const StreamListener&) = delete;
  StreamListener& operator=(const StreamListener&) = delete;
  ~StreamListener();

  // The next connection, bound to the listener's executor or to `ex` (the
  // loop that is to own it). TCP connections come with Nagle's algorithm
  // off. Failures the caller may retry after a pause (out of descriptors or
  // memory, a peer that gave up before accept) are NetErrors with
  // Temporary() true; after Close the error is ErrListenerClosed.
  asio::awaitable<Result<Socket>> Accept();
  asio::awaitable<Result<Socket>> Accept(asio::any_io_executor ex);

  // Stops listening; a pending Accept completes with ErrListenerClosed. A
  // Unix socket file made by this listener is removed. A second Close
  // returns ErrListenerClosed.
  Error Close();

  // The bound address: "127.0.0.1:43121", "[::1]:43121", a socket path, or
  // "@name" for an abstract Unix socket.
  const std::string& Addr() const noexcept { return addr_; }

  asio::any_io_executor get_executor() { return acceptor_.get_executor(); }

 private:
  Acceptor acceptor_;
  std::string addr_;
  std::string unlinkPath_;
  bool tcp_ = false;
  bool closed_ = false;
};

using StreamListenerPtr = std::unique_ptr<StreamListener>;

// Opens a stream listener. `network` is "tcp", "tcp4", "tcp6" (address
// "host:port", host optional, "[v6]:port" for IPv6, port 0 for any free
// port) or "unix" (a path; a leading "@" names an abstract socket).
Result<StreamListenerPtr> Listen(std::string_view network, std::string_view address, asio::any_io_executor ex);

}  // namespace qf::server
