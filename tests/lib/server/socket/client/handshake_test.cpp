// The client's side of the opening handshake: the request and key it sends
// and the checks on the server's answer.
#include "lib/server/socket/client/handshake.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <vector>

namespace qf::server::socket::client {
namespace {

// RFC 6455, section 1.3.
constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
// The answer that belongs to kKey: base64 of the SHA-1 of the key text followed by the GUID that
// RFC 6455 fixes. The two constants are a pair, so changing just one breaks the cases that expect
// success.
constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

// A minimal answer that passes the checks. Tests take a fresh copy and spoil or extend one aspect,
// so a failing check can be tied to that edit alone.
http::response_header<> goodAnswer() {
  http::response_header<> h;
  h.result(101);
  h.set("Upgrade", "websocket");
  h.set("Connection", "Upgrade");
  h.set("Sec-WebSocket-Accept", kAccept);
  return h;
}

TEST(ClientHandshake, AnswerChecks) {
  // offered says whether the request proposed compression, ok whether the answer must be accepted,
  // and deflate the value an accepted answer must yield. deflate is not looked at when ok is
  // false.
  struct Case {
    const char* name;
    bool offered;
    std::function<void(http::response_header<>&)> edit;
    bool ok;
    bool deflate;
  };
  const std::vector<Case> cases = {
      {"plain answer", false, [](auto&) {}, true, false},
      {"tokens in other case and lists", false,
       [](auto& h) {
         // Both headers are matched without regard to case, and Connection is searched as a
         // comma-separated list, so UPGRADE behind keep-alive still counts.
         h.set("Upgrade", "WebSocket");
         h.set("Connection", "keep-alive, UPGRADE");
       },
       true, false},
      {"not 101", false, [](auto& h) { h.result(200); }, false, false},
      {"refused with 503", false, [](auto& h) { h.result(503); }, false, false},
      {"no Upgrade", false, [](auto& h) { h.erase("Upgrade"); }, false, false},
      {"Connection without upgrade", false, [](auto& h) { h.set("Connection", "keep-alive"); }, false, false},
      {"wrong accept key", false, [](auto& h) { h.set("Sec-WebSocket-Accept", "AAAAAAAAAAAAAAAAAAAAAAAAAAA="); }, false,
       false},
      {"no accept key", false, [](auto& h) { h.erase("Sec-WebSocket-Accept"); }, false, false},
      {"deflate agreed", true,
       [](auto& h) {
         h.set("Sec-WebSocket-Extensions",
               "permessage-deflate; server_no_context_takeover; client_no_context_takeover");
       },
       true, true},
      {"offer not taken up", true, [](auto&) {}, true, false},
      {"deflate that was not offered", false,
       [](auto& h) { h.set("Sec-WebSocket-Extensions", "permessage-deflate; server_no_context_takeover"); }, false,
       false},
      {"deflate keeping the server's context", true,
       [](auto& h) { h.set("Sec-WebSocket-Extensions", "permessage-deflate"); }, false, false},
      {"an extension nobody offered", true, [](auto& h) { h.set("Sec-WebSocket-Extensions", "x-webkit-thing"); }, false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto h = goodAnswer();
    c.edit(h);
    // A value means the handshake holds and tells whether compression was agreed; a failed check
    // comes back as an error instead.
    auto r = CheckUpgradeResponse(h, kKey, c.offered);
    // The message is fetched just for a failed result, since error() has no error to give when a
    // value is present.
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().Message());
    if (r) {
      EXPECT_EQ(*r, c.deflate);
    }
  }
}

TEST(ClientHandshake, RequestAndKey) {
  const std::string key = NewClientKey();
  ASSERT_EQ(key.size(), 24u);
  unsigned char raw[18];
  // 24 base64 characters decode to 24 / 4 * 3 = 18 bytes, because EVP_DecodeBlock counts the two
  // padding characters as zero bytes. The key proper is 16 bytes.
  EXPECT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), 24), 18);  // 16 + padding
  EXPECT_NE(NewClientKey(), key);

  auto plain = BuildUpgradeRequest("127.0.0.1:8080", "/webapp?authToken=x", key, false);
  EXPECT_EQ(plain.method(), http::verb::get);
  EXPECT_EQ(plain.target(), "/webapp?authToken=x");
  EXPECT_EQ(plain.version(), 11u);
  EXPECT_EQ(plain[http::field::host], "127.0.0.1:8080");
  EXPECT_EQ(plain[http::field::upgrade], "websocket");
  EXPECT_EQ(plain[http::field::connection], "Upgrade");
  EXPECT_EQ(plain[http::field::sec_websocket_key], key);
  EXPECT_EQ(plain[http::field::sec_websocket_version], "13");
  // Without an offer the header must be absent, not merely empty.
  EXPECT_EQ(plain.count(http::field::sec_websocket_extensions), 0u);
  auto offer = BuildUpgradeRequest("h:1", "/", key, true);
  EXPECT_EQ(offer[http::field::sec_websocket_extensions], kDeflateOffer);
}

TEST(ClientHandshake, ARefusalCarriesItsStatus) {
  auto h = goodAnswer();
  h.result(406);
  auto r = CheckUpgradeResponse(h, kKey, false);
  ASSERT_FALSE(r);
  // As gives a null pointer when the error is of another type, hence the assertion before it is
  // dereferenced.
  const auto* refused = r.error().As<UpgradeStatusError>();
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->Status, 406);
  EXPECT_EQ(refused->Reason, "Not Acceptable");
  EXPECT_EQ(r.error().Message(), "handshake: status 406");
}

}  // namespace
}  // namespace qf::server::socket::client
