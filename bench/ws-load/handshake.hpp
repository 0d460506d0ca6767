#pragma once
// The client's side of the opening handshake, apart from any socket: the
// request it sends and the checks on the server's answer.
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <string>
#include <string_view>

#include "lib/util/errors/error.hpp"

namespace qf::bench::ws_load {

namespace http = boost::beast::http;

// The extension offer sent with -compression.
inline constexpr std::string_view kDeflateOffer =
    "permessage-deflate; server_no_context_takeover; client_no_context_takeover";

// 16 random bytes in Base64.
std::string newClientKey();

http::request<http::empty_body> buildUpgradeRequest(std::string_view hostPort, std::string_view target,
                                                    std::string_view key, bool offerCompression);

// Checks a handshake answer: 101, the Upgrade and Connection tokens, the
// accept key, and an extension answer that holds only what was offered.
// The value says whether permessage-deflate was agreed.
Result<bool> checkUpgradeResponse(const http::response_header<>& res, std::string_view key, bool offeredCompression);

}  // namespace qf::bench::ws_load
