#pragma once
// TLS towards the Redis server over a dialled socket, with OpenSSL through
// Asio's ssl::stream: TLS 1.2 or 1.3, the server's certificate verified
// against the section's CA (the system's roots without one) and its name
// checked, and the gateway's own certificate shown when one is set.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/external/external.hpp"
#include "gateway/external/redis/stream.hpp"

namespace boost::asio::ssl {
class context;
}  // namespace boost::asio::ssl

namespace qf::gateway::external::redis {

// A server that does not speak TLS on the port may never answer a
// handshake; the connection is given up after this long.
inline constexpr std::chrono::seconds kHandshakeTimeout{10};

class TLSClient {
 public:
  // `tls` with its PEM texts read (LoadCredentials). The name checked is
  // ServerName, else the host of a tcp address; over a Unix socket without
  // a ServerName only the chain is checked.
  static Result<std::shared_ptr<const TLSClient>> New(const app::config::external::TLS& tls, std::string_view network,
                                                      std::string_view address,
                                                      std::chrono::nanoseconds handshakeTimeout = kHandshakeTimeout);
  ~TLSClient();
  TLSClient(const TLSClient&) = delete;
  TLSClient& operator=(const TLSClient&) = delete;

  // The same set-up (one context: its CA, its certificate) towards another
  // address of the backend, a cluster's node or a sentinel: the name
  // checked is ServerName, else that address's host.
  std::shared_ptr<const TLSClient> For(std::string_view network, std::string_view address) const;

  // The client's handshake over `socket`; a refusal or a silence as long
  // as the handshake time-out is a SetUpError naming `address`.
  asio::awaitable<Result<std::unique_ptr<Stream>>> Handshake(Stream::Socket socket, std::string_view address) const;

 private:
  TLSClient(std::shared_ptr<asio::ssl::context> ctx, std::string serverName, std::string_view network,
            std::string_view address, std::chrono::nanoseconds timeout);

  std::shared_ptr<asio::ssl::context> ctx_;
  std::string serverName_;  // as set, "" for none
  std::string name_;
  bool nameIsIP_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace qf::gateway::external::redis
