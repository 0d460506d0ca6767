/*
 * Builds the client's upgrade request and judges the server's answer, without doing any I/O. The
 * key from NewClientKey goes into the request, and the same key must be passed to
 * CheckUpgradeResponse, which derives the expected accept value from it. The offer flag has to
 * match in both calls as well, since an extension in the answer is an error when none was offered.
 */
#include "lib/server/socket/client/handshake.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>

#include "lib/server/socket/web/util.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::server::socket::client {

namespace web = qf::server::socket::web;

namespace {
// The tag names the error side outright, so the choice between value and error is not left to
// conversions.
Result<bool> fail(Error err) { return Result<bool>(boost::system::in_place_error, std::move(err)); }
}  // namespace

std::string NewClientKey() {
  std::array<unsigned char, 16> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) Fatal("websocket client: no random bytes for the key");
  std::array<unsigned char, 25> out{};  // 4 * ceil(16 / 3) + NUL
  // The return value leaves out the terminating NUL: 16 bytes make 24 characters, and the NUL
  // fills the 25th place of `out`.
  const int n = EVP_EncodeBlock(out.data(), raw.data(), static_cast<int>(raw.size()));
  return std::string(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(n));
}

http::request<http::empty_body> BuildUpgradeRequest(std::string_view hostPort, std::string_view target,
                                                    std::string_view key, bool offerCompression) {
  // Beast writes the HTTP version as major times ten plus minor: 11 is HTTP/1.1.
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, hostPort);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  req.set(http::field::sec_websocket_key, key);
  req.set(http::field::sec_websocket_version, "13");
  if (offerCompression) req.set(http::field::sec_websocket_extensions, kDeflateOffer);
  return req;
}

Result<bool> CheckUpgradeResponse(const http::response_header<>& res, std::string_view key, bool offeredCompression) {
  if (res.result_int() != 101)
    return fail(Error::Make<UpgradeStatusError>(static_cast<int>(res.result_int()), std::string(res.reason())));
  if (!web::tokenListContainsValue(res, "Upgrade", "websocket"))
    return fail(Errorf("handshake: no \"websocket\" in the Upgrade header"));
  if (!web::tokenListContainsValue(res, "Connection", "upgrade"))
    return fail(Errorf("handshake: no \"upgrade\" in the Connection header"));
  const auto accept = res[http::field::sec_websocket_accept];
  if (std::string_view(accept.data(), accept.size()) != web::computeAcceptKey(key))
    return fail(Errorf("handshake: wrong Sec-WebSocket-Accept {}", util::encoding::Quote(std::string_view(accept.data(), accept.size()))));
  bool deflate = false;
  // Each parsed extension is a map that keeps the extension's name under the empty key and its
  // parameters under their own names. An answer without extensions skips the loop and yields
  // false, so a declined offer is no error: the connection just runs uncompressed.
  for (const auto& ext : web::parseExtensions(res)) {
    auto name = ext.find("");
    if (name == ext.end() || name->second != "permessage-deflate" || !offeredCompression)
      return fail(Errorf("handshake: extension {} was not offered", util::encoding::Quote(name == ext.end() ? "" : name->second)));
    // Without context takeover is all this client can speak; a server
    // that keeps its window between messages would corrupt our reads.
    if (!ext.contains("server_no_context_takeover"))
      return fail(Errorf("handshake: the server keeps its compression context"));
    deflate = true;
  }
  return deflate;
}

}  // namespace qf::server::socket::client
