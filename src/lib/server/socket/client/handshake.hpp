#pragma once
// The client's side of the opening handshake, apart from any socket: the
// request it sends and the checks on the server's answer.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "lib/util/errors/error.hpp"

namespace qf::server::socket::client {

namespace http = boost::beast::http;

// The extension offer sent when compression is asked for: all this client
// speaks is deflate without context takeover.
inline constexpr std::string_view kDeflateOffer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// A server that answered the upgrade request with another status than 101.
class UpgradeStatusError : public ErrorValue {
 public:
  UpgradeStatusError(int status, std::string reason) : Status(status), Reason(std::move(reason)) {}
  std::string Message() const override { return fmt::format("handshake: status {}", Status); }

  int Status;
  std::string Reason;  // the reason phrase of the status line
};

// 16 random bytes in Base64.
std::string NewClientKey();

http::request<http::empty_body> BuildUpgradeRequest(std::string_view hostPort, std::string_view target,
                                                    std::string_view key, bool offerCompression);

// Checks a handshake answer: 101 (else an UpgradeStatusError), the Upgrade
// and Connection tokens, the accept key, and an extension answer that holds
// only what was offered. The value says whether permessage-deflate was
// agreed.
Result<bool> CheckUpgradeResponse(const http::response_header<>& res, std::string_view key, bool offeredCompression);

}  // namespace qf::server::socket::client
