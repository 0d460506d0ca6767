/*
 * Writes C++ values as JSON with MarshalValue and reads a record back with Unmarshal. Records
 * follow the order of their field tables, maps are sorted by the text of their keys, and integers
 * keep all their digits. A value or type that JSON has no form for makes the whole call fail.
 */
#include "lib/util/encoding/json/typed.hpp"

#include <array>
#include <cmath>
#include <complex>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/util/encoding/json/records.hpp"

namespace qf::util::encoding::json {
namespace {

using reflect::Int;
using reflect::Value;
using test::params::Inner;
using test::params::Order;

// On failure this records the error and returns an empty text instead of reading a missing result.
// The message after EXPECT_TRUE is evaluated only when the check fails, so r.error() isn't touched
// on success.
std::string marshal(const Value& v) {
  auto r = MarshalValue(v);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::string();
}

TEST(MarshalValue, RecordsInTableOrderWithExactIntegers) {
  Order o;
  o.ID = 9007199254740993;  // beyond 2^53: written exactly, not as a double
  o.Name = "<b>";
  o.Count = 65535;
  o.Ratio = 0.5;
  o.Tags = {"z", "a"};
  EXPECT_EQ(marshal(&o),
            R"({"id":9007199254740993,"name":"\u003cb\u003e","count":65535,"ratio":0.5,"urgent":false,)"
            R"("tags":["z","a"],"extra":null})");
  o.Extra = std::make_unique<Inner>(Inner{"n"});
  EXPECT_NE(marshal(&o).find(R"("extra":{"note":"n"})"), std::string::npos);
  // A null pointer that still has a record type is written as null, not as an empty record.
  EXPECT_EQ(marshal(static_cast<Order*>(nullptr)), "null");
}

TEST(MarshalValue, ListsMapsAndNumbers) {
  const struct {
    // The floats are shortened as floats: 0.1f gives 0.1, whereas the same value widened to double
    // would need 0.10000000149011612.
    Value value;
    std::string json;
  } cases[] = {
      {Value(std::vector<Int>{}), "[]"},
      {Value(std::vector<std::string>{"a", "\n"}), R"(["a","\n"])"},
      {Value(std::array<bool, 2>{true, false}), "[true,false]"},
      {Value(std::map<std::string, Int>{{"b", 2}, {"a", 1}}), R"({"a":1,"b":2})"},
      {Value(std::map<Int, std::string>{{10, "x"}, {9, "y"}}), R"({"10":"x","9":"y"})"},  // sorted as text
      {Value(std::vector<float>{0.1f, 1e21f}), "[0.1,1e+21]"},
      {Value(std::vector<double>{1e-7, 2.50}), "[1e-7,2.5]"},
      {Value(std::vector<std::uint64_t>{18446744073709551615u}), "[18446744073709551615]"},
      {Value(std::vector<Value>{Value(), Value("s"), Value(std::vector<Int>{1})}), R"([null,"s",[1]])"},
  };
  for (const auto& c : cases) EXPECT_EQ(marshal(c.value), c.json);
}

TEST(MarshalValue, WhatJSONCannotHoldFails) {
  // The first element could be written, but one NaN is enough to lose the whole result.
  auto nan = MarshalValue(std::vector<double>{1, std::nan("")});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
  // Here the type is refused, whatever numbers it holds, so the message names complex128 and not a
  // value.
  auto complex = MarshalValue(std::vector<std::complex<double>>{{1, 2}});
  ASSERT_FALSE(complex);
  EXPECT_EQ(complex.error().Message(), "json: unsupported type: complex128");
}

TEST(Unmarshal, WrittenRecordsReadBack) {
  Order o;
  o.ID = -4;
  o.Name = "é\"";
  o.Count = 2;
  o.Ratio = 1e300;
  o.Urgent = true;
  o.Tags = {"t"};
  o.Extra = std::make_unique<Inner>(Inner{"x"});
  const std::string text = marshal(&o);
  Order back;
  ASSERT_FALSE(Unmarshal(text, reflect::TypeOf<Order>(), &back));
  // Order has no equality operator, so the two records are compared through their written form,
  // which covers every field in the table.
  EXPECT_EQ(marshal(&back), text);
}

}  // namespace
}  // namespace qf::util::encoding::json
