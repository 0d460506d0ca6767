/*
 * Checks Parse, which gives a value or an error, and Validate, which gives an error alone. Both
 * have to report the same offset for a broken text. The other tests cover white space around a
 * value, invalid UTF-8 and the nesting limit.
 */
#include "lib/util/encoding/json/reader.hpp"

#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace qf::util::encoding::json {
namespace {

TEST(JSONReader, SyntaxErrorsCountTheBytesReadUpToTheOffendingOne) {
  const struct {
    std::string text;
    // In "[1,]" the fourth byte is the offending one, so the offset is 4. Where the text simply
    // ends too early, as in "tru", the offset is its length, and the empty text gives 0.
    std::int64_t offset;
  } cases[] = {
      {"abc", 1},       {"[1,]", 4},      {"tr x", 3},           {"tru", 3},  {"{\"a\":", 5},
      {"1 2", 3},       {"{} x", 4},      {"\"a\" \"b\"", 5},    {"", 0},     {"[1 , 2", 6},
      {"{\"a\"1}", 5},  {"nul", 3},       {"[01]", 3},           {"-", 1},    {"\"\\q\"", 3},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.text);
    ASSERT_FALSE(r) << c.text;
    const auto* se = r.error().As<SyntaxError>();
    ASSERT_NE(se, nullptr) << c.text;
    EXPECT_EQ(se->Offset, c.offset) << c.text << ": " << r.error().Message();
    const Error v = Validate(c.text);
    ASSERT_TRUE(v.Is<SyntaxError>()) << c.text;
    EXPECT_EQ(v.As<SyntaxError>()->Offset, c.offset) << c.text;
  }
}

TEST(JSONReader, SyntaxErrorIsWrittenAsItsOffset) {
  auto r = Parse("abc");
  ASSERT_FALSE(r);
  std::string out;
  r.error().As<SyntaxError>()->AppendJSON(out);
  EXPECT_EQ(out, R"({"Offset":1})");
}

TEST(JSONReader, OneValueWithWhiteSpaceAroundIt) {
  for (const char* text : {" 1 ", "\t{\"a\":[null]}\r\n", "\"x\"", "true", "[]"}) {
    // The two results read in opposite ways: Parse's is true on success, Validate's error is true
    // on failure.
    EXPECT_TRUE(Parse(text)) << text;
    EXPECT_FALSE(Validate(text)) << text;
  }
  // Invalid UTF-8 is kept for the writer to replace.
  auto v = Parse("\"a\xff\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->get_string(), "a\xff");
}

TEST(JSONReader, DepthLimit) {
  const std::string deep = std::string(MaxDepth, '[') + std::string(MaxDepth, ']');
  EXPECT_TRUE(Parse(deep));
  const std::string tooDeep = "[" + deep + "]";
  auto r = Parse(tooDeep);
  ASSERT_FALSE(r);
  ASSERT_TRUE(r.error().Is<SyntaxError>());
  // The opening bracket one past the limit is the offending byte, so the closing ones don't count.
  EXPECT_EQ(r.error().As<SyntaxError>()->Offset, static_cast<std::int64_t>(MaxDepth + 1));
}

}  // namespace
}  // namespace qf::util::encoding::json
