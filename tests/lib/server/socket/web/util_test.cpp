/*
 * Pins down the parsing helpers behind the WebSocket handshake: the accept key, token lists,
 * quoted strings, extension lists, the origin check and subprotocol lists. The tables dwell on
 * malformed input, where the helpers report no error but stop early and return what they have.
 * These results decide which handshakes pass, so a more lenient parser would change behaviour seen
 * by clients.
 */
#include "lib/server/socket/web/util.hpp"

#include <gtest/gtest.h>

namespace qf::server::socket::web {
namespace {

TEST(ComputeAcceptKey, SampleHandshakeOfRfc6455) {
  // RFC 6455 section 1.3.
  EXPECT_EQ(computeAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(TokenListContainsValue, Table) {
  struct Case {
    std::string_view header, value;
    bool want;
  };
  // A token counts only when a comma or the end of the header follows it, blanks aside. So
  // "Upgrade x" fails although it starts with the right word. Letter case is ignored.
  const Case cases[] = {
      {"Upgrade", "upgrade", true},
      {"keep-alive, Upgrade", "upgrade", true},
      {" \tkeep-alive ,  UPGRADE  ", "upgrade", true},
      {"Upgrade; x", "upgrade", false},      // parameters end the scan
      {"keep-alive; x, Upgrade", "upgrade", false},
      {"\"Upgrade\"", "upgrade", false},     // quotes end the scan
      {"Upgrade x", "upgrade", false},
      {"", "upgrade", false},
      {",Upgrade", "upgrade", false},        // empty element ends the scan
      {"keep-alive,", "upgrade", false},
      {"upgrades", "upgrade", false},
      {"WebSocket", "websocket", true},
      {"8, 13", "13", true},
      {"8", "13", false},
      {"13, 8", "13", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tokenListContainsValue(c.header, c.value), c.want) << '"' << c.header << '"';
  }
}

TEST(TokenListContainsValue, SeesOnlyTheFirstHeaderValue) {
  http::fields h;
  h.insert("Connection", "keep-alive");
  h.insert("Connection", "Upgrade");
  // Both fields are kept by insert(), but only "keep-alive" is examined, so the token in the
  // second field is missed.
  EXPECT_FALSE(tokenListContainsValue(h, "connection", "upgrade"));
  // A missing header contains no token.
  EXPECT_FALSE(tokenListContainsValue(h, "Upgrade", "websocket"));
}

TEST(NextTokenOrQuoted, Table) {
  struct Case {
    std::string_view in, value, rest;
  };
  // Yields the value and the unread rest. Quotes and escaping backslashes are removed from the
  // value. An unterminated string gives two empty results, just as a complete empty string at the
  // end of the input does. For "=x" nothing is consumed, so the rest is the whole input.
  const Case cases[] = {
      {"abc;d", "abc", ";d"},
      {"\"a b\" ,x", "a b", " ,x"},
      {R"("a\"b\\c"rest)", R"(a"b\c)", "rest"},
      {"\"open", "", ""},
      {"\"ends with backslash\\", "", ""},
      {"\"\"", "", ""},
      {"", "", ""},
      {"=x", "", "=x"},
  };
  for (const auto& c : cases) {
    auto [v, rest] = nextTokenOrQuoted(c.in);
    EXPECT_EQ(v, c.value) << c.in;
    EXPECT_EQ(rest, c.rest) << c.in;
  }
}

TEST(ParseExtensions, Table) {
  using E = std::vector<Extension>;
  struct Case {
    std::string_view header;
    E want;
  };
  // An extension is a list of pairs whose first entry has an empty key and holds the name. It
  // joins the result only once a comma or the end follows its parameters: "foo, bar; ; x" keeps
  // foo but loses bar.
  const Case cases[] = {
      {"", {}},
      {"permessage-deflate", {{{"", "permessage-deflate"}}}},
      {"permessage-deflate; client_max_window_bits",
       {{{"", "permessage-deflate"}, {"client_max_window_bits", ""}}}},
      {" foo ; a = 1 ; b=\"x y\", bar",
       {{{"", "foo"}, {"a", "1"}, {"b", "x y"}}, {{"", "bar"}}}},
      // A parameter without a name drops everything from there on.
      {"foo; =1, bar", {}},
      {"foo, bar; ; x", {{{"", "foo"}}}},
      // An unterminated quoted value is empty and ends the list, keeping the extension.
      {"foo; a=\"open, bar", {{{"", "foo"}, {"a", ""}}}},
      // Junk after a value or after the parameters ends the scan.
      {"foo; a=1 x, bar", {}},
      {"foo x, bar", {}},
      {"foo, ,bar", {{{"", "foo"}}}},
      {"foo,", {{{"", "foo"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseExtensions(c.header), c.want) << '"' << c.header << '"';
  }
}

TEST(CheckSameOrigin, Table) {
  struct Case {
    std::string_view origin, host;
    bool want;
  };
  // The host and port must match the Host header, while the scheme plays no part. A request
  // without an origin passes.
  const Case cases[] = {
      {"", "example.com", true},
      {"http://example.com", "example.com", true},
      {"https://example.com:8443", "example.com:8443", true},
      {"https://example.com:8443", "example.com", false},
      {"http://Example.com", "example.com", false},  // letter case counts
      {"http://other.com", "example.com", false},
      {"http://[::1", "example.com", false},         // does not parse
      {"http://%zz", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkSameOrigin(c.origin, c.host), c.want) << c.origin << " vs " << c.host;
  }
}

TEST(Subprotocols, Table) {
  using V = std::vector<std::string>;
  // A blank header gives an empty list, but a gap between two commas stays as an empty entry. The
  // extra parentheses below stop the macro from splitting its arguments at the commas in the
  // braces.
  EXPECT_EQ(Subprotocols(""), V{});
  EXPECT_EQ(Subprotocols("  "), V{});
  EXPECT_EQ(Subprotocols(" chat "), V{"chat"});
  EXPECT_EQ(Subprotocols("chat, superchat,,x "), (V{"chat", "superchat", "", "x"}));
}

}  // namespace
}  // namespace qf::server::socket::web
