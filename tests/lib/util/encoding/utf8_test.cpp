#include "lib/util/encoding/utf8.hpp"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace qf::util::encoding {
namespace {

// The validator takes ASCII sixteen bytes at a time: every sequence is
// checked at every offset around those blocks.
TEST(ValidUTF8, SequencesAtEveryOffsetAroundTheAsciiBlocks) {
  const std::pair<std::string, bool> sequences[] = {
      {"\xc3\xa9", true},          {"\xe2\x9c\x93", true},     {"\xf0\x9f\x98\x80", true},
      {"\x80", false},             {"\xc0\x80", false},        {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"\xe2\x9c", false},        {"\xff", false},
  };
  for (std::size_t offset = 0; offset <= 33; ++offset) {
    for (const auto& [seq, valid] : sequences) {
      const std::string s = std::string(offset, 'a') + seq + std::string(offset % 5, 'z');
      EXPECT_EQ(validUTF8(s), valid) << "offset " << offset << ", sequence " << ::testing::PrintToString(seq);
    }
    EXPECT_TRUE(validUTF8(std::string(offset, 'a')));
  }
}

}  // namespace
}  // namespace qf::util::encoding
