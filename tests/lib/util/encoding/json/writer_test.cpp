/*
 * Pins down the exact bytes the JSON writer produces. Strings, numbers and objects are first
 * compared with fixed texts, by way of boost::json values. AppendRawJSON is checked apart, because
 * it keeps the member order, repeats and number spelling of its input. The last tests hold
 * AppendJSONText against the longer way through Parse and AppendJSON, first for chosen texts and
 * then for generated ones, so that way serves as the reference.
 */
#include "lib/util/encoding/json/writer.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "lib/util/encoding/json/reader.hpp"

namespace qf::util::encoding::json {
namespace {

std::string encoded(const boost::json::value& v) {
  std::string out;
  const Error err = AppendJSON(out, v);
  EXPECT_FALSE(err) << err.Message();
  return out;
}

TEST(JSONWriter, StringEscapes) {
  // The control character case gives its length, 6, because the leading zero byte would otherwise
  // end the string at once. U+202A, the neighbour of the two escaped line separators, is written
  // as it stands, and so is 0x7f.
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
    // The same text inside a JSON value has to come out exactly as AppendString writes it.
    EXPECT_EQ(encoded(boost::json::value(c.in)), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(JSONWriter, NumbersInTheirShortestFormWithJavaScriptsNotation) {
  const struct {
    // Plain digits are used from 1e-6 up to but not including 1e21, and an exponent outside that
    // range; the cases sit on both sides of each limit. Negative zero keeps its sign.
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
  // The nearest double is 12345678901234567168. The shortest digits that identify it are
  // 12345678901234567, and zeros fill the remaining places.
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
    // The braces build the array [1,{"x":number}], so the error has to travel out through an
    // object and an array.
    boost::json::value v = {1, {{"x", c.in}}};
    std::string out;
    // What a failed AppendJSON leaves in out is not checked; Marshal hands back the error in place
    // of a text.
    EXPECT_EQ(AppendJSON(out, v).Message(), c.text);
    auto r = Marshal(v);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.text);
  }
}

TEST(JSONWriter, ObjectMembersSortedByteWiseArraysInOrder) {
  // Upper case before lower case, and bytes above 0x7f after ASCII.
  const auto v = boost::json::parse(R"({"b":1,"a":[3,1,2],"B":{"z":null,"y":true},"\u00e9":"","ab":false,"":0})");
  // Names compare as unsigned bytes: "B" is 0x42, "a" is 0x61 and the accented letter starts with
  // 0xc3. With signed chars 0xc3 would be negative and sort before the letters. "a" comes before
  // "ab" because a prefix is the smaller name.
  EXPECT_EQ(encoded(v), "{\"\":0,\"B\":{\"y\":true,\"z\":null},\"a\":[3,1,2],\"ab\":false,\"b\":1,\"\xc3\xa9\":\"\"}");
  EXPECT_EQ(encoded(boost::json::parse(R"({"<k>":[]})")), R"({"\u003ck\u003e":[]})");
  EXPECT_EQ(*Marshal(boost::json::parse("[ {} , [ ] ]")), "[{},[]]");
}

TEST(JSONWriter, RawTextsLoseWhiteSpaceAndKeepTheirOwnForm) {
  const struct {
    // White space goes only outside strings, so "a b" keeps its blank. In the last case the second
    // backslash is itself escaped, so the quote after it does end the string and the blank behind
    // it is dropped; looking at just one preceding byte would miss that end.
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


// AppendJSONText must write exactly what AppendJSON writes for the parsed
// value, and fail exactly as Parse or AppendJSON fail.
std::string throughTheValue(std::string_view text) {
  auto v = Parse(text);
  if (!v) return "error: " + v.error().Message() + " at " + std::to_string(v.error().As<SyntaxError>()->Offset);
  // Starting with some text shows that the writer appends and leaves earlier output alone.
  std::string out = "prefix";
  if (Error err = AppendJSON(out, *v)) return "error: " + err.Message();
  return out;
}

std::string fromTheText(std::string_view text) {
  std::string out = "prefix";
  if (Error err = AppendJSONText(out, text)) {
    // Two kinds of failure are possible. A syntax error has an offset to compare, while a number
    // such as 1e400 is well formed but can't be written, and its error has none.
    const auto* se = err.As<SyntaxError>();
    return "error: " + err.Message() + (se ? " at " + std::to_string(se->Offset) : std::string());
  }
  return out;
}

TEST(JSONWriter, TextsAreWrittenAsTheirValuesWouldBe) {
  const std::string longEscaped = "\"" + std::string(5000, 'x') + "\\n\\u00e9" + std::string(5000, '<') + "\"";
  // A name of 9000 letters and an escaped quote stands between "b" and "a", so the long member has
  // to be moved when the three are sorted.
  const std::string longName = "{\"b\":1,\"" + std::string(9000, 'k') + "\\\"\":2,\"a\":3}";
  const std::string deep = std::string(MaxDepth, '[') + std::string(MaxDepth, ']');
  // No expected outputs are listed, as the reference supplies them. Among the texts are repeated
  // names, names that are prefixes of others or hold a zero byte, numbers that overflow or
  // underflow a double, and nesting exactly at the limit and one beyond it. With two numbers out
  // of range in one object, both ways must also report the same one.
  const std::string cases[] = {
      "null", " true ", "false", "0", "-0", "-0.0", "0.0e5", "2.50", "1e21", "1E-7", "0.000001", "9.99e-7",
      "123456789012345680000", "12345678901234567890", "-9223372036854775809", "9007199254740993",
      "18446744073709551616", "0.1", "0.30000000000000004", "1.7976931348623157e308", "5e-324", "2.2250738585072014e-308",
      "1e-400", "1e400", "[1,-1e400]", "{\"b\":1e400,\"a\":-1e400}", "123.456e-2", "100e-2", "1.000000000000001",
      "999999999999999.9", "0.1e1", "10000000000000000000000", "1e22", "1e23", "4.35e-5", "1e+0005",
      R"({"b":1,"a":2})", R"({"a":1,"a":2})", R"({"a":1,"b":2,"a":3})", R"({"b":{"d":1,"c":[{"z":1,"y":2}]},"a":0})",
      R"({"a":{"y":1,"x":2},"a":{"q":1,"p":2}})", R"({"":1," ":2,"\u0000":3})", R"({"\u00e9":1,"e":2,"\u00e8":3})",
      R"({"ab":1,"a":2,"abc":3,"a\u0000":4})", R"([{},[],{"a":[]},""])", R"({"<k>":"&","k":"\u2028\u2029"})",
      "\"\xff\xe2\x80\xa8\xc3\xa9\xed\xa0\x80\"", R"("\ud83d\ude00\/\b\f")", "\"\\ud800\"", longEscaped, longName,
      deep, "[" + deep + "]", "", " ", "abc", "[1,]", "{\"a\":1} x", "[1 2]", "{\"a\"}", "\"\x01\"", "01",
      "[1e]", "{\"a\":1,}", "tru", "nul", "-", "\"abc", "[\"\\q\"]",
  };
  for (const auto& c : cases) {
    // Cutting the text keeps a failure message readable when the input has thousands of bytes.
    EXPECT_EQ(fromTheText(c), throughTheValue(c)) << c.substr(0, 200);
  }
}

// Documents of every shape, members in random order with repeats, the
// number forms above, names and strings with escapes, and some broken.
std::string randomDocument(std::mt19937& rng, int depth) {
  static const char* const names[] = {"a", "b", "B", "ab", "", "\\u0061", "\\u00e9", "\xc3\xa9", "a\\u0000", "<", "z"};
  static const char* const numbers[] = {"0", "-0", "1", "-17", "2.50", "1e21", "1e-7", "0.000001", "9007199254740993",
                                        "18446744073709551616", "3.14159", "1E+2", "-0.0", "123456789.123456789",
                                        "6.02214076e23", "1e400", "0.1", "1.5e-300"};
  static const char* const strings[] = {"\"\"", "\"x\"", "\"<&>\"", "\"\\n\\t\\\"\"", "\"\xff\"", "\"\\u2028\"",
                                        "\"\xe2\x80\xa9\"", "\"\\ud83d\\ude00\"", "\"\xf0\x9f\x98\x80 ok\""};
  auto pick = [&](auto& table) { return std::string(table[rng() % std::size(table)]); };
  auto space = [&] { return rng() % 4 == 0 ? std::string(" \n") : std::string(); };
  // Kinds 4 and 5 are the containers. Past depth 4 only kinds 0 to 3 can be drawn, which ends the
  // recursion; containers stand at depths 0 to 4, so at most five are nested.
  const int kind = depth > 4 ? static_cast<int>(rng() % 4) : static_cast<int>(rng() % 6);
  switch (kind) {
    case 0: return pick(numbers);
    case 1: return pick(strings);
    case 2: return rng() % 2 ? "true" : (rng() % 2 ? "false" : "null");
    case 3: return "\"" + std::string(rng() % 3, 'q') + "\"";
    case 4: {
      std::string s = "[" + space();
      const int n = static_cast<int>(rng() % 5);
      for (int i = 0; i < n; ++i) s += (i ? "," : "") + space() + randomDocument(rng, depth + 1);
      return s + "]";
    }
    default: {
      std::string s = "{" + space();
      const int n = static_cast<int>(rng() % 7);
      for (int i = 0; i < n; ++i) {
        s += (i ? "," : "") + space() + "\"" + pick(names) + "\"" + space() + ":" + randomDocument(rng, depth + 1);
      }
      return s + "}";
    }
  }
}

TEST(JSONWriter, GeneratedTextsAreWrittenAsTheirValuesWouldBe) {
  // A fixed seed lets a failure come back on the next run of the same build.
  std::mt19937 rng(20240607);
  for (int k = 0; k < 5000; ++k) {
    std::string doc = randomDocument(rng, 0);
    // Every fifth document, 1000 in all, gets one extra byte before an existing one. Some stay
    // valid, for example when a blank lands between two tokens, and then the outputs are compared
    // instead of the errors. The check for an empty document guards the modulo against zero.
    if (k % 5 == 0 && !doc.empty()) doc.insert(rng() % doc.size(), 1, "x,]}\"\\ 1"[rng() % 8]);  // often broken
    ASSERT_EQ(fromTheText(doc), throughTheValue(doc)) << doc;
  }
}

}  // namespace
}  // namespace qf::util::encoding::json
