#include "lib/util/encoding/base64.hpp"

#include <gtest/gtest.h>

namespace qf::util::encoding {
namespace {

// RFC 4648 section 10, in the URL alphabet without padding, and bytes
// that need "-" and "_".
TEST(Base64URL, TestVectorsBothWays) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg"},         {"fo", "Zm8"},           {"foo", "Zm9v"},
      {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"}, {"\xfb\xff\xbf", "-_-_"},
  };
  for (const auto& [bytes, text] : vectors) {
    EXPECT_EQ(EncodeBase64URL(bytes), text);
    EXPECT_EQ(DecodeBase64URL(text), bytes) << text;
  }
  // "Zh" and "Zm9" spell "f" and "fo" with non-zero bits past the last byte.
  for (const char* bad : {"Zg==", "Zm9v+", "Zm9v/", "Z", "Zm9vY", "Zm 9v", "Zh", "Zm9", "Zm-", "Zm9vYmF"}) {
    EXPECT_FALSE(DecodeBase64URL(bad)) << bad;
  }
}

}  // namespace
}  // namespace qf::util::encoding
