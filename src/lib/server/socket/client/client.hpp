#pragma once
// Our WebSocket connection in client mode: the URL it dials, the opening
// handshake over a connected socket, and both in one.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "lib/asio/asio.hpp"
#include "lib/net/net-conn.hpp"
#include "lib/net/tls-context.hpp"
#include "lib/server/socket/client/handshake.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::client {

struct Target {
  std::string hostPort;  // for the Host header
  std::string target;    // path and query
  asio::ip::tcp::endpoint endpoint;
  std::string host;      // the URL's host: the name a TLS server's certificate must hold
  bool tls = false;      // wss://
};

// A ws:// or wss:// URL with its host resolved (a blocking look-up: for
// start-up).
Result<Target> ResolveURL(std::string_view url);

// The opening handshake on a connected socket; on success the socket has
// moved into the returned client-mode connection, with permessage-deflate
// on when `compression` offered it and the server agreed. A refusal is an
// UpgradeStatusError. With `tls` the TLS handshake comes first; `deadline`
// bounds the TLS steps (a plain socket is bounded by whoever may close it).
asio::awaitable<Result<std::shared_ptr<SocketConn>>> Upgrade(asio::generic::stream_protocol::socket& socket,
                                                             const Target& target, bool compression,
                                                             net::SslCtxPtr tls = {}, net::Deadline deadline = {});

// Connects and upgrades; `timeout` bounds both together ("timeout" in the
// error's text when it passed). A wss:// target needs `tls`.
asio::awaitable<Result<std::shared_ptr<SocketConn>>> Dial(const Target& target, bool compression,
                                                          std::chrono::nanoseconds timeout, net::SslCtxPtr tls = {});

}  // namespace qf::server::socket::client
