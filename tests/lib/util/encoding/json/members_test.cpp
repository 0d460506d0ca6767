#include "lib/util/encoding/json/members.hpp"

#include <gtest/gtest.h>

namespace qf::util::encoding::json {
namespace {

// Beyond the ASCII fold, the two letters that fold to an ASCII one: U+017F
// long s and U+212A Kelvin sign. Other letters outside ASCII stay apart.
TEST(MemberNames, FoldLikePeersDecoders) {
  const struct {
    const char* name;
    const char* folded;
  } cases[] = {
      {"Params", "params"},
      {"JSONRPC", "jsonrpc"},
      {"param\xC5\xBF", "params"},       // long s
      {"\xE2\x84\xAA" "ey", "key"},      // Kelvin sign
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9"},  // "Été" unchanged
      {"@[`{", "@[`{"},
      {"\xC5", "\xC5"},                  // a cut sequence stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(FoldMemberName(c.name), c.folded) << c.name;

  EXPECT_TRUE(MemberNamesMatch("Message", "message"));
  EXPECT_TRUE(MemberNamesMatch("TARGET\xC5\xBF", "targets"));
  EXPECT_FALSE(MemberNamesMatch("\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"));
  EXPECT_FALSE(MemberNamesMatch("targets", "target"));
}

}  // namespace
}  // namespace qf::util::encoding::json
