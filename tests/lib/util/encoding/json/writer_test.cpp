#include "lib/util/encoding/json/writer.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

namespace qf::util::encoding::json {
namespace {

std::string encoded(const boost::json::value& v) {
  std::string out;
  const Error err = AppendJSON(out, v);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(JSONWriter, StringEscapes) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&amp;</a>", R"("\u003ca href=\"x\"\u003e\u0026amp;\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\n\r\t", R"("\n\r\t")"},
      // Only newline, carriage return and tab have short forms.
      {std::string("\x00\x01\b\f\x1f\x7f", 6), R"("\u0000\u0001\u0008\u000c\u001f)" "\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9|\xe2\x80\xaa", "\"\\u2028|\\u2029|\xe2\x80\xaa\""},
      {"\xc3\xa9\xf0\x9f\x98\x80", "\"\xc3\xa9\xf0\x9f\x98\x80\""},
      // Each invalid byte on its own: a lone continuation byte, a cut
      // sequence, an overlong form, a surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x9c", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xff\xc3\xa9", "\"\\ufffd\xc3\xa9\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendString(out, c.in);
    EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.in);
    EXPECT_EQ(encoded(boost::json::value(c.in)), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(JSONWriter, NumbersInTheirShortestFormWithJavaScriptsNotation) {
  const struct {
    double in;
    const char* out;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1.5e300, "1.5e+300"},
      {1e-6, "0.000001"},
      {1.5e-6, "0.0000015"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(encoded(c.in), c.out) << c.in;
  // Integers are doubles too: above two to the power 53 they lose digits.
  EXPECT_EQ(encoded(std::int64_t{9007199254740993}), "9007199254740992");
  EXPECT_EQ(encoded(std::uint64_t{12345678901234567890u}), "12345678901234567000");
  EXPECT_EQ(encoded(std::int64_t{-42}), "-42");
}

TEST(JSONWriter, NaNAndInfinitiesAreErrors) {
  const struct {
    double in;
    const char* text;
  } cases[] = {
      {std::nan(""), "json: unsupported value: NaN"},
      {std::numeric_limits<double>::infinity(), "json: unsupported value: +Inf"},
      {-std::numeric_limits<double>::infinity(), "json: unsupported value: -Inf"},
  };
  for (const auto& c : cases) {
    boost::json::value v = {1, {{"x", c.in}}};
    std::string out;
    EXPECT_EQ(AppendJSON(out, v).Message(), c.text);
    auto r = Marshal(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(JSONWriter, ObjectMembersSortedByteWiseArraysInOrder) {
  // Upper case before lower case, and bytes above 0x7f after ASCII.
  const auto v = boost::json::parse(R"({"b":1,"a":[3,1,2],"B":{"z":null,"y":true},"\u00e9":"","ab":false,"":0})");
  EXPECT_EQ(encoded(v), "{\"\":0,\"B\":{\"y\":true,\"z\":null},\"a\":[3,1,2],\"ab\":false,\"b\":1,\"\xc3\xa9\":\"\"}");
  EXPECT_EQ(encoded(boost::json::parse(R"({"<k>":[]})")), R"({"\u003ck\u003e":[]})");
  EXPECT_EQ(*Marshal(boost::json::parse("[ {} , [ ] ]")), "[{},[]]");
}

TEST(JSONWriter, RawTextsLoseWhiteSpaceAndKeepTheirOwnForm) {
  const struct {
    std::string in, out;
  } cases[] = {
      {" [ 1.50 , \"a b\" ,\n\t{ \"k\" : null } ]\r\n", R"([1.50,"a b",{"k":null}])"},
      {R"({"b":1,"a":2,"a":3})", R"({"b":1,"a":2,"a":3})"},
      {R"("\u0041\"\\ \/")", R"("\u0041\"\\ \/")"},
      {R"("<&>")", R"("\u003c\u0026\u003e")"},
      {"\"\xe2\x80\xa8\xe2\x80\xa9\xc3\xa9\"", "\"\\u2028\\u2029\xc3\xa9\""},
      {"\"\xff\"", R"("\ufffd")"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"-0", "-0"},
      {"\"\"", "\"\""},
      {"\"a\\\\\" ", "\"a\\\\\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendRawJSON(out, c.in);
    EXPECT_EQ(out, c.out) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
}  // namespace qf::util::encoding::json
