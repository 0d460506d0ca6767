#include "lib/util/encoding/ascii.hpp"

#include <gtest/gtest.h>

namespace qf::util::encoding {
namespace {

// The letters next to A-Z and a-z ('@' '[' '`' '{') and bytes of UTF-8
// sequences (U+00C0 and U+00E0, the Kelvin sign) are not letters here.
TEST(ASCII, FoldsLettersOnly) {
  EXPECT_EQ(LowerASCII("Sec-WebSocket-Key AZ az @[`{ \xC3\x80\xE2\x84\xAA"), "sec-websocket-key az az @[`{ \xC3\x80\xE2\x84\xAA");
  EXPECT_EQ(UpperASCII("subscribe AZ az @[`{ \xC3\xA0"), "SUBSCRIBE AZ AZ @[`{ \xC3\xA0");
  static_assert(LowerASCII('Q') == 'q' && UpperASCII('q') == 'Q' && LowerASCII('@') == '@' && UpperASCII('{') == '{');

  const struct {
    const char* a;
    const char* b;
    bool equal;
  } cases[] = {
      {"permessage-deflate", "PerMessage-Deflate", true},
      {"", "", true},
      {"inf", "INF", true},
      {"ab", "abc", false},
      {"abc", "ab", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xC3\x80", "\xC3\xA0", false},  // U+00C0 and U+00E0
      {"\xE2\x84\xAA", "k", false},     // the Kelvin sign is no ASCII letter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " " << c.b;
    EXPECT_EQ(EqualFoldASCII(c.b, c.a), c.equal) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace qf::util::encoding
