#pragma once
// The opening handshake: checks an upgrade request, answers 101 with the
// handshake headers (permessage-deflate without context takeover when both
// sides want it), and once the response is out, turns the raw connection
// into a server-mode SocketConn for the caller.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "lib/asio/asio.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/server/socket/web/http-server.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

// A refused handshake; its text is the reason.
class HandshakeError : public ErrorValue {
 public:
  explicit HandshakeError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

// The headers a servlet adds to the 101 response.
using ResponseHeader = http::fields;

// Called at most once per Upgrade: with the new connection after the 101
// response went out, or with no connection and the HandshakeError of a
// refused request. Not called at all when the 101 response could not be
// sent. For a new connection, the task it returns serves the connection and
// the callback is dropped: that task must not refer to the callback.
using OnUpgradeFunc = std::function<asio::awaitable<void>(std::shared_ptr<SocketConn>, qf::Error)>;

class Upgrader {
 public:
  // Kept for the settings' sake; the connection handed over carries no
  // deadline from it.
  std::chrono::nanoseconds HandshakeTimeout{0};
  int ReadBufferSize = 0;   // 0: 4096
  int WriteBufferSize = 0;  // 0: 4096
  // The server's subprotocols by preference; absent: the servlet's response
  // header decides.
  std::optional<std::vector<std::string>> Subprotocols;
  // Reports a refused handshake; absent: the built-in error response.
  std::function<void(RequestCtx&, int, const qf::Error&)> Error;
  // Absent: checkSameOrigin.
  std::function<bool(RequestCtx&)> CheckOrigin;
  bool EnableCompression = false;

  // Checks `r`, prepares the response and registers the take-over; the
  // outcome reaches `callback`. `responseHeader` may be null.
  asio::awaitable<void> Upgrade(RequestCtx& r, const ResponseHeader* responseHeader, OnUpgradeFunc callback) const;

  std::pair<std::shared_ptr<SocketConn>, qf::Error> returnError(RequestCtx& r, int status, std::string reason) const;
  std::string selectSubprotocol(const RequestCtx& r, const ResponseHeader* responseHeader) const;
};

// The fixed answer when permessage-deflate is agreed.
inline constexpr std::string_view kCompressionExtension =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

bool checkSameOrigin(const RequestCtx& r);
std::vector<std::string> Subprotocols(const RequestCtx& r);

}  // namespace qf::server::socket::web
