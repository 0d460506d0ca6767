/*
 * Binds a JSON array of strings to a list of typed pointers and checks the stored values as well
 * as the errors. The tests go through bindAll, where the text at position i belongs to the target
 * at position i. Basic targets take their value from the text itself, while records, maps, lists
 * and arrays have the text decoded as a JSON document of its own. Errors about a count, a target
 * or a basic conversion have fixed wording, and the decoder's errors are recognised by their
 * "json: " prefix.
 */
#include "lib/util/encoding/json/params.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/util/encoding/json/records.hpp"

namespace qf::util::encoding::json {
namespace {

using reflect::Int;
using reflect::Value;
using test::params::Level;
using test::params::Order;

// The targets come by value so that a test can write them as a braced list. The Values hold
// pointers, so the results still land in the caller's variables.
Error bindAll(std::string_view raw, std::vector<Value> targets) { return SetValueWithJSONStringArray(raw, targets); }

TEST(SetValueWithJSONStringArray, RefusesBadShapesAndTargets) {
  Int n = 1;
  // The address of this pointer is what makes the double ptr case.
  Int* p = &n;
  const struct {
    std::string raw;
    std::vector<Value> targets;
    // The number in brackets is the target's position: for ["1","x"] the first text converts and
    // the second fails, hence int[1]. ["a","b"] with three targets gives the count error although
    // "a" is no integer either, so counts are compared before anything is converted.
    std::string error;
  } cases[] = {
      {R"(["a","b"])", {Value(&n), Value(&n), Value(&n)}, "Count of raw[2] and targets[3] is not same"},
      {"[]", {Value(&n)}, "Count of raw[0] and targets[1] is not same"},
      {R"(["5"])", {Value(Int{5})}, "Type of target[0] must be ptr but is int, value=5"},
      {R"(["5"])", {Value(std::string("x"))}, "Type of target[0] must be ptr but is string, value=5"},
      {R"(["5"])", {Value()}, "Type of target[0] must be ptr but is invalid, value=5"},
      {R"(["5"])", {Value(static_cast<Int*>(nullptr))}, "Type of target[0] is an empty ptr, value=5"},
      {R"(["5"])", {Value(&p)}, "Type of target[0] cannot be double ptr, value=5"},
      {R"(["1","x"])", {Value(&n), Value(&n)}, "Type conversion of value[x] has been failed to int[1]"},
      {R"(["7"])", {Value(static_cast<Level*>(nullptr))}, "Type of target[0] is an empty ptr, value=7"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bindAll(c.raw, c.targets).Message(), c.error) << c.raw;
  }
  // Not an array of strings: the decoder's own error.
  for (const char* raw : {R"({"a":"b"})", R"(["a",1])", R"("a")", "[1", ""}) {
    const Error err = bindAll(raw, {Value(&n)});
    EXPECT_TRUE(err) << raw;
    // rfind from position 0 can match only at the start, which makes this a prefix test; the rest
    // of the wording is left open.
    EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
  }
}

TEST(SetValueWithJSONStringArray, ConvertsTextsToBasicTargets) {
  // The starting values differ from the expected ones, so a target that was skipped would show.
  std::int8_t i8 = 9;
  bool flag = true;
  std::string text = "old";
  double d = 0;
  std::uint64_t u = 0;
  Value any;
  // d is bound twice, first by null and then by "-2.5e3"; null must pass without an error, and the
  // later text decides the value. "0x10" shows that an integer text may carry a base prefix.
  ASSERT_FALSE(bindAll(R"(["42","","",null,"-2.5e3","0x10","free text"])",
                    {Value(&i8), Value(&flag), Value(&text), Value(&d), Value(&d), Value(&u), Value(&any)}));
  EXPECT_EQ(i8, 42);
  EXPECT_FALSE(flag) << "empty text is false";
  EXPECT_EQ(text, "");
  EXPECT_EQ(d, -2500);
  EXPECT_EQ(u, 16u);
  ASSERT_NE(any.As<std::string>(), nullptr) << "an interface target receives the text";
  EXPECT_EQ(*any.As<std::string>(), "free text");

  // 300 is outside int8's range of -128 to 127, and the conversion fails instead of wrapping round
  // to 44.
  EXPECT_EQ(bindAll(R"(["300"])", {Value(&i8)}).Message(), "Type conversion of value[300] has been failed to int8[0]");
  EXPECT_EQ(i8, 42) << "a failed target keeps its value";
  EXPECT_EQ(bindAll(R"(["yes"])", {Value(&flag)}).Message(), "Type conversion of value[yes] has been failed to bool[0]");

  // A named type is not its kind's basic type.
  Level level{};
  // The text "1" would fit, but the target's type is the enum. The error names int32, the type
  // beneath it.
  EXPECT_EQ(bindAll(R"(["1"])", {Value(&level)}).Message(), "Type conversion of value[1] has been failed to int32[0]");
}

TEST(SetValueWithJSONStringArray, StopsAtTheFirstFailure) {
  Int a = 0, b = 5, c = 6;
  // There is no rollback: "1" is stored in a before "x" fails for b, and "3" is never reached. A
  // caller that gets an error has to expect a partly bound list.
  EXPECT_TRUE(bindAll(R"(["1","x","3"])", {Value(&a), Value(&b), Value(&c)}));
  EXPECT_EQ(a, 1) << "earlier targets stay bound";
  EXPECT_EQ(b, 5);
  EXPECT_EQ(c, 6) << "later targets untouched";
}

TEST(SetValueWithJSONStringArray, CompositeTextsDecodeAsJSON) {
  Order order;
  order.Name = "keep";
  order.Count = 3;
  // Two layers are decoded here. The outer array turns each \" into a plain quote, and the
  // resulting text is then read as the record's own JSON.
  ASSERT_FALSE(bindAll(R"(["{\"NAME\":\"n\",\"id\":7,\"tags\":[\"a\"],\"extra\":{\"note\":\"x\"},\"unknown\":1}"])",
                    {Value(&order)}))
      << "member names match without regard to case; unknown ones are ignored";
  EXPECT_EQ(order.Name, "n");
  EXPECT_EQ(order.ID, 7) << "the lower level's fields are the record's own";
  EXPECT_EQ(order.Count, 3) << "fields not named are left alone";
  EXPECT_EQ(order.Tags, std::vector<std::string>{"a"});
  // Extra was null before the call, so the decoder has to create the Inner before it can fill in
  // the note.
  ASSERT_NE(order.Extra, nullptr);
  EXPECT_EQ(order.Extra->Note, "x");

  // This is the text "null" inside a string, decoded as the inner document, not a bare null
  // element of the outer array.
  ASSERT_FALSE(bindAll(R"(["null"])", {Value(&order)}));
  EXPECT_EQ(order.Name, "n") << "null leaves the record unchanged";

  std::map<std::string, Int> m{{"a", 1}, {"b", 2}};
  std::vector<Int> list{1, 2, 3};
  std::array<Int, 3> arr{7, 8, 9};
  // The three containers treat old content differently. The array has a fixed size, so [5,6] fills
  // two places and the third becomes 0 instead of keeping its 9.
  ASSERT_FALSE(bindAll(R"(["{\"b\":20,\"c\":30}","[4]","[5,6]"])", {Value(&m), Value(&list), Value(&arr)}));
  EXPECT_EQ(m, (std::map<std::string, Int>{{"a", 1}, {"b", 20}, {"c", 30}})) << "a map keeps its entries";
  EXPECT_EQ(list, std::vector<Int>{4}) << "a list is replaced";
  EXPECT_EQ(arr, (std::array<Int, 3>{5, 6, 0}));

  // Member names are always text in JSON, so "-3" has to be converted to the int16 key; the
  // elements have no declared type and take one from the JSON value.
  std::map<std::int16_t, std::vector<Value>> nested;
  ASSERT_FALSE(bindAll(R"(["{\"-3\":[1,\"s\",null,{\"k\":true}]}"])", {Value(&nested)}));
  ASSERT_EQ(nested.at(-3).size(), 4u);
  EXPECT_EQ(*nested.at(-3)[0].As<double>(), 1.0) << "generic numbers are float64";
  EXPECT_EQ(*nested.at(-3)[1].As<std::string>(), "s");
  EXPECT_FALSE(nested.at(-3)[2].IsValid());
  EXPECT_EQ(nested.at(-3)[3].Kind(), reflect::Kind::Map);

  // The decoder's errors, unchanged.
  const struct {
    // The targets are the objects bound above, still holding their values, so the check of the
    // name after the loop can tell whether the failed {"name":5} wrote to the record.
    std::string raw;
    Value target;
  } bad[] = {
      {R"(["{\"count\":70000}"])", Value(&order)},   // out of uint16
      {R"(["{\"count\":1.5}"])", Value(&order)},     // not an integer
      {R"(["{\"name\":5}"])", Value(&order)},        // wrong type
      {R"(["[1,2"])", Value(&list)},                 // not JSON
      {R"(["{\"a\":\"x\"}"])", Value(&m)},            // element of the wrong type
      {R"(["{\"x\":1}"])", Value(&nested)},          // key that is no integer
      {R"(["[\"a\"]"])", Value(&m)},                 // a list for a map
      {R"(["5"])", Value(&order)},                   // a number for a record
  };
  for (const auto& c : bad) {
    const Error err = bindAll(c.raw, {c.target});
    EXPECT_TRUE(err) << c.raw;
    EXPECT_EQ(err.Message().rfind("json: ", 0), 0u) << err.Message();
  }
  EXPECT_EQ(order.Name, "n");
}

}  // namespace
}  // namespace qf::util::encoding::json
