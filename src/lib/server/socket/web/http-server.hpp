#pragma once
// The HTTP/1.1 side of the WebSocket server, on Boost.Beast: accepts on a
// listener, hands each connection to the next worker loop, reads requests
// under the read time-out, runs the request handler, writes its response
// under the write time-out, keeps connections alive between requests, and
// after a response whose handler asked for it, hands the raw connection
// (with any bytes already read past the request) to a take-over handler.
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "lib/asio/asio.hpp"
#include "lib/net/net-conn.hpp"
#include "lib/server/listener.hpp"
#include "lib/server/socket/web/handshake-bound.hpp"
#include "lib/server/socket/web/loops.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::net {
class TlsServerContext;
}

namespace qf::server::socket::web {

namespace http = boost::beast::http;

// Takes over a connection after its response has been written; runs on the
// connection's loop for as long as it likes. The function is dropped once
// it has returned its task: the task must not refer to it (a coroutine
// lambda's captures, for one).
using TakeOverFunc = std::function<asio::awaitable<void>(std::unique_ptr<net::NetConn>)>;

// One request in progress: what was asked and the response being built.
class RequestCtx {
 public:
  RequestCtx(http::request<http::string_body> req, std::string path, boost::urls::url target,
             std::string remoteAddr);

  bool IsGet() const { return req_.method() == http::verb::get; }
  std::string_view Method() const;
  // The path without the query, percent-decoded, with repeated slashes
  // collapsed and dot segments resolved.
  const std::string& Path() const { return path_; }
  boost::urls::params_view Query() const { return boost::urls::url_view(target_).params(); }
  // The first value of a request header (names ignore letter case); empty
  // when absent.
  std::string_view Header(std::string_view name) const;
  std::string_view Host() const { return Header("Host"); }
  const http::request<http::string_body>& Request() const { return req_; }
  const std::string& RemoteAddr() const { return remoteAddr_; }

  http::response<http::string_body>& Response() { return res_; }
  void SetStatus(int status) { res_.result(static_cast<unsigned>(status)); }
  // Replaces a header of the same name.
  void SetHeader(std::string_view name, std::string_view value) { res_.set(name, value); }
  // Replaces the whole response with a plain-text one.
  void Error(int status, std::string_view body);

  // Asks for the connection once the response has been written.
  void TakeOver(TakeOverFunc f) { takeOver_ = std::move(f); }
  bool HasTakeOver() const { return static_cast<bool>(takeOver_); }
  TakeOverFunc ReleaseTakeOver() { return std::move(takeOver_); }

 private:
  http::request<http::string_body> req_;
  std::string path_;
  boost::urls::url target_;
  std::string remoteAddr_;
  http::response<http::string_body> res_;
  TakeOverFunc takeOver_;
};

using RequestHandler = std::function<asio::awaitable<void>(RequestCtx&)>;

struct HttpServerSettings {
  RequestHandler handler;
  std::string name;                     // the Server header
  // Connections served at once; <= 0: no limit. At the limit a new
  // connection takes the place of the one that has waited longest for its
  // next request head, and is refused only when none is waiting for one.
  int concurrency = 0;
  int readBufferSize = 0;               // 0: 4096; a larger request head grows it for its request
  int writeBufferSize = 0;              // 0: 4096
  std::chrono::nanoseconds readTimeout{0};   // 0: none
  std::chrono::nanoseconds writeTimeout{0};  // 0: none
  // How long a request (head and body) may take to arrive, from the moment
  // the connection waits for it; the first from the connection's accept,
  // its wait for a handshake place and the TLS handshake included. 0: none.
  // A client that trickles a request must not hold a connection for ever.
  std::chrono::nanoseconds requestTimeout{0};
  // Connections in their HTTP phase per loop, and per source address (see
  // HandshakeBound); <= 0: no bound.
  int handshakesPerLoop = kHandshakesPerLoop;
  int handshakesPerAddress = 0;
  // Set: every connection speaks TLS, its handshake bounded by the request
  // time-out as well.
  std::shared_ptr<net::TlsServerContext> tls;
};

// The largest request body accepted; a larger one is answered with 413.
// Upgrade requests carry no body.
inline constexpr std::uint64_t kRequestBodyLimit = 64 * 1024;
// The largest request head accepted, or the read buffer size when that is
// larger: the request line and the header fields may each reach it (the parser counts
// them apart); more is answered with 431. A browser's upgrade request
// carries the site's cookies beside the token.
inline constexpr std::uint32_t kRequestHeadLimit = 32 * 1024;

// The request path as handlers see it (see RequestCtx::Path), from an
// already percent-decoded path.
std::string cleanPath(std::string_view decoded);

class HttpServer {
 public:
  HttpServer(HttpServerSettings settings, Loops& loops);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Accepts on `listener` until it is closed (success) or accepting fails
  // for good (the error). Connections still in their HTTP phase are closed
  // when it returns; taken-over connections are not this server's any more.
  asio::awaitable<Error> Serve(server::StreamListener& listener);

  const HttpServerSettings& Settings() const { return *reg_->settings; }

  struct connState;
  // Connections in their HTTP phase; shared with them, since a connection
  // may outlive this server object.
  struct registry {
    std::shared_ptr<const HttpServerSettings> settings;
    std::mutex mu;
    std::unordered_map<connState*, std::weak_ptr<connState>> conns;
    // Those waiting for a request head, longest first.
    std::list<connState*> waitingHeads;
    bool closing = false;
  };

 private:
  void closeAll();

  std::shared_ptr<registry> reg_;
  Loops& loops_;
  std::shared_ptr<HandshakeBound> handshakes_;
};

}  // namespace qf::server::socket::web
