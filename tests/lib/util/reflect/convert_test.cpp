/*
 * Drives value conversion through tables of a source value, the wanted result and the expected
 * kind of outcome. Shared table builders hold the sources that a family of targets treats alike.
 * Each target's test joins them with its own edge cases and hands the whole list to one checker,
 * which converts each case and compares either the value or the details of the error. Later tests
 * check the error text, conversion to a type chosen at run time, including lists and maps, and the
 * one-level pointer step. Tables keep pointers to the variables they name, so those variables must
 * outlive the check.
 */
#include "lib/util/reflect/convert.hpp"

#include <cmath>
#include <complex>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/util/encoding/quote.hpp"
#include "lib/util/reflect/fixtures.hpp"

namespace qf::util::reflect {
namespace {

using test::reflect::Level;
using test::reflect::Point;
using test::reflect::Token;

// What a conversion must give: a value, or a failure of one kind.
enum class Outcome { Ok, Syntax, Range, Refused };

// One table row. Trailing members have defaults, so a row for a success needs just the input and
// the result, while a failing row must spell out a placeholder result to reach the outcome.
template <class T>
struct Case {
  Value in;
  // Compared for Ok rows alone; a failing row's 0 or T{} here is never looked at.
  T want{};
  Outcome outcome = Outcome::Ok;
};

// Equality strict enough for floating-point tables, where plain == would reject a correct NaN and
// accept a zero of the wrong sign.
template <class T>
bool same(const T& a, const T& b) {
  if constexpr (std::is_floating_point_v<T>) {
    // NaN matches NaN whatever its payload. Otherwise the sign bit must agree too, so "-0" has to
    // give -0.0: +0.0 compares equal to it with == but is still a mismatch here.
    return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
  } else {
    // Complex results come here as well, since they are not floating-point types to the trait.
    // Their parts get plain ==, so a complex row can't pin down NaN or the sign of a zero.
    return a == b;
  }
}

// Checks each case against convert; `to` is the target's type name.
template <class T, class F>
void expectTable(F convert, std::string_view to, const std::vector<Case<T>>& cases) {
  // The index counts through the joined table, so case numbers in a failure message run on from
  // the shared rows into the target's own. A fatal assertion leaves this function, and the rows
  // after it are not run.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Names the target and prints the input on any failure below, which would otherwise point at
    // the same few assertions for all rows.
    SCOPED_TRACE(testing::Message() << to << " case " << i << ": " << GoSyntax(c.in));
    Result<T> r = convert(c.in);
    if (c.outcome == Outcome::Ok) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_TRUE(same(*r, c.want)) << "got " << GoSyntax(Value(*r));
      continue;
    }
    ASSERT_FALSE(r);
    const qf::Error err = r.error();
    const auto* e = err.As<ErrCanNotConvertType>();
    ASSERT_NE(e, nullptr) << err.Message();
    // The target is compared by its printed name, because the caller passes text rather than a
    // type descriptor.
    EXPECT_EQ(e->to->String(), to);
    // This is the type before any pointer was followed: a failing pointer to a string must report
    // the pointer type.
    EXPECT_EQ(e->from, c.in.Type()) << "from is the type as passed";
    // Refused means the source type itself was turned down, so no parser ran and there is no
    // reason to report. The value must then be the very input, checked by type and by storage
    // address.
    if (c.outcome == Outcome::Refused) {
      EXPECT_TRUE(e->reason.empty()) << err.Message();
      EXPECT_TRUE(e->value.Type() == c.in.Type() && e->value.Ptr() == c.in.Ptr()) << "value as passed";
    } else {
      // A text failure carries the parser's message as its single reason. The size is asserted
      // first so that indexing below stays in bounds.
      ASSERT_EQ(e->reason.size(), 1u);
      const char* why = c.outcome == Outcome::Syntax ? "invalid syntax" : "value out of range";
      EXPECT_NE(e->reason[0].find(why), std::string::npos) << e->reason[0];
      // Only the kind is checked, since the input may have been a pointer and the error then holds
      // the text behind it, not the input.
      ASSERT_EQ(e->value.Kind(), Kind::String) << "value is the text";
    }
  }
}

// Sources that no member accepts.
template <class T>
std::vector<Case<T>> refusedByEvery() {
  // Static because the last row stores the address of toSeven, and the rows are used after this
  // function has returned.
  static std::int64_t seven = 7;
  static std::int64_t* toSeven = &seven;
  // The contents would often convert on their own: "1" is good text for a number, and 7 is a good
  // integer. What is refused is the named, container, record or doubly indirect type around them.
  return {
      {Value(Level{3}), T{}, Outcome::Refused},
      {Value(Token{"1"}), T{}, Outcome::Refused},
      {Value(std::vector<std::string>{"1"}), T{}, Outcome::Refused},
      {Value(std::map<std::string, std::string>{{"a", "1"}}), T{}, Outcome::Refused},
      {Value(Point{}), T{}, Outcome::Refused},
      {Value(&toSeven), T{}, Outcome::Refused},  // a pointer to a pointer
  };
}

// Joins tables left to right. The left side is taken by value, so appending changes a private copy
// and a chain of + needs no named temporaries.
template <class T>
std::vector<Case<T>> operator+(std::vector<Case<T>> a, const std::vector<Case<T>>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Text that fails to parse is left out of this table: the checker demands ErrCanNotConvertType for
// a failure, and bool text reports a different error, covered by the next test.
TEST(ConvertTo, Bool) {
  // Shows that following a pointer does not widen what is accepted: it leads to an int64, which
  // bool refuses just as it refuses the int32 and int8 rows.
  std::int64_t one = 1;
  expectTable<bool>(ConvertToBool, "bool",
                    std::vector<Case<bool>>{
                        {Value(true), true},
                        {Value(Int{2}), true},
                        {Value(Int{0}), false},
                        {Value(""), false},
                        {Value("1"), true},
                        {Value("t"), true},
                        {Value("T"), true},
                        {Value("TRUE"), true},
                        {Value("true"), true},
                        {Value("True"), true},
                        {Value("0"), false},
                        {Value("f"), false},
                        {Value("F"), false},
                        {Value("FALSE"), false},
                        {Value("false"), false},
                        {Value("False"), false},
                        {Value(), false},
                        {Value(static_cast<bool*>(nullptr)), false},
                        // Only int among the numbers.
                        {Value(std::int8_t{2}), false, Outcome::Refused},
                        {Value(2), false, Outcome::Refused},  // a C++ int is int32
                        {Value(&one), false, Outcome::Refused},
                        {Value(1.0), false, Outcome::Refused},
                        {Value(Uint{1}), false, Outcome::Refused},
                    } + refusedByEvery<bool>());
}

// Bool text accepts a fixed set of spellings. Mixed case such as "tRUE", a leading space, and
// digits other than 0 and 1 fail, even though Int{2} as a number converts to true.
TEST(ConvertTo, BoolTextFailsWithTheParsersOwnError) {
  for (const char* text : {"yes", "tRUE", " true", "2"}) {
    auto r = ConvertToBool(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().As<ErrCanNotConvertType>(), nullptr) << "not wrapped";
    const auto* n = r.error().As<NumError>();
    // Asserted before the field is read, as a null result here means the error is of another type.
    ASSERT_NE(n, nullptr);
    EXPECT_TRUE(n->Err == ErrSyntax);
    EXPECT_EQ(r.error().Message(), "strconv.ParseBool: parsing " + util::encoding::Quote(text) + ": invalid syntax");
  }
}

// Integer sources and text rules every signed member shares.
template <class T>
std::vector<Case<T>> signedCommon() {
  // Both are static so that the pointer rows remain valid in the returned table.
  static Int seven = 7;
  static std::string text = "12";
  // Fractions are cut toward zero, so 3.9 gives 3 and -3.9 gives -3, and a complex source gives
  // its real part. Text takes its base from the prefix: "0x1F" is 1*16+15 = 31 and "017" is octal
  // 1*8+7 = 15. That is why "08" is a syntax error, 8 being no octal digit. Absent values, null
  // pointers and empty text all give 0.
  return {
      {Value(), 0},
      {Value(true), 1},
      {Value(false), 0},
      {Value(3.9), 3},
      {Value(-3.9), -3},
      {Value(2.5f), 2},
      {Value(std::complex<double>(5.7, 9)), 5},
      {Value(std::complex<float>(-1.5f, 2)), -1},
      {Value(&seven), 7},
      {Value(static_cast<Int*>(nullptr)), 0},
      {Value(&text), 12},
      {Value(""), 0},
      {Value("0x1F"), 31},
      {Value("0X1f"), 31},
      {Value("017"), 15},
      {Value("0"), 0},
      {Value("-5"), -5},
      {Value("+7"), 7},
      {Value("-0x10"), -16},
      {Value("abc"), 0, Outcome::Syntax},
      {Value(" 1"), 0, Outcome::Syntax},
      {Value("1 "), 0, Outcome::Syntax},
      {Value("1_0"), 0, Outcome::Syntax},
      {Value("08"), 0, Outcome::Syntax},
      {Value("0x"), 0, Outcome::Syntax},
      {Value("0b1"), 0, Outcome::Syntax},
      {Value("1.5"), 0, Outcome::Syntax},
      {Value("-"), 0, Outcome::Syntax},
      {Value("--1"), 0, Outcome::Syntax},
      {Value(std::uintptr_t{5}), 5},
      {Value(Uintptr{6}), 6},
  };
}

// Numbers and text follow different rules. A number keeps its low 8 bits: 300-256 = 44, 200-256 =
// -56, -129+256 = 127. The text "300" is out of range instead, and "0x80" is read as 128, not as
// the bit pattern of -128.
TEST(ConvertTo, Int8) {
  expectTable<std::int8_t>(ConvertToInt8, "int8",
                           signedCommon<std::int8_t>() +
                               std::vector<Case<std::int8_t>>{
                                   // Two's complement, no range check.
                                   {Value(Int{300}), 44},
                                   {Value(std::uint8_t{200}), -56},
                                   {Value(std::int64_t{-129}), 127},
                                   {Value(std::numeric_limits<std::uint64_t>::max()), -1},
                                   {Value("127"), 127},
                                   {Value("-128"), -128},
                                   {Value("0x7f"), 127},
                                   {Value("128"), 0, Outcome::Range},
                                   {Value("-129"), 0, Outcome::Range},
                                   {Value("300"), 0, Outcome::Range},
                                   {Value("0x80"), 0, Outcome::Range},
                               } +
                               refusedByEvery<std::int8_t>());
}

// The number 70000 wraps to 70000-65536 = 4464, while text just one past the maximum, "32768", is
// an error.
TEST(ConvertTo, Int16) {
  expectTable<std::int16_t>(ConvertToInt16, "int16",
                            signedCommon<std::int16_t>() +
                                std::vector<Case<std::int16_t>>{
                                    {Value(Int{70000}), 4464},
                                    {Value("32767"), 32767},
                                    {Value("-32768"), -32768},
                                    {Value("32768"), 0, Outcome::Range},
                                } +
                                refusedByEvery<std::int16_t>());
}

TEST(ConvertTo, Int32) {
  // The Uint source has bit 32 and bit 0 set; dropping the upper half leaves 1. "0xffffffff" means
  // 4294967295 and is out of range, so hexadecimal text is no way to write -1.
  expectTable<std::int32_t>(ConvertToInt32, "int32",
                            signedCommon<std::int32_t>() +
                                std::vector<Case<std::int32_t>>{
                                    {Value(Uint{0x1'0000'0001}), 1},
                                    {Value("2147483647"), 2147483647},
                                    {Value("-2147483648"), std::numeric_limits<std::int32_t>::min()},
                                    {Value("2147483648"), 0, Outcome::Range},
                                    {Value("0xffffffff"), 0, Outcome::Range},
                                } +
                                refusedByEvery<std::int32_t>());
}

// Limits shared by the two 64-bit signed targets. They are templated on the result because Int and
// int64_t are tested as separate targets with separate type names.
template <class T>
std::vector<Case<T>> signed64() {
  // The 20-digit text is too large even for an unsigned 64-bit integer, yet must still count as a
  // range error and not a syntax error. The largest uint64 as a number has all bits set and so
  // reads as -1.
  return {
      {Value("9223372036854775807"), std::numeric_limits<T>::max()},
      {Value("-9223372036854775808"), std::numeric_limits<T>::min()},
      {Value("9223372036854775808"), 0, Outcome::Range},
      {Value("-9223372036854775809"), 0, Outcome::Range},
      {Value("99999999999999999999"), 0, Outcome::Range},
      {Value(std::numeric_limits<std::uint64_t>::max()), -1},
      {Value(1e300), std::numeric_limits<T>::min()},  // unspecified; defined here
  };
}

TEST(ConvertTo, Int) {
  expectTable<Int>(ConvertToInt, "int", signedCommon<Int>() + signed64<Int>() + refusedByEvery<Int>());
}

TEST(ConvertTo, Int64) {
  expectTable<std::int64_t>(ConvertToInt64, "int64",
                            signedCommon<std::int64_t>() + signed64<std::int64_t>() +
                                refusedByEvery<std::int64_t>());
}

// Unlike the signed rows, text may carry no sign, not even "+5", and the failure is one of syntax.
// A negative number is still accepted and wraps: Int{-1} has all bits set, which is the maximum at
// any of these widths.
template <class T>
std::vector<Case<T>> unsignedCommon() {
  return {
      {Value(), 0},
      {Value(true), 1},
      {Value(3.9), 3},
      {Value(std::complex<double>(7.2, 1)), 7},
      {Value(""), 0},
      {Value("0x1F"), 31},
      {Value("017"), 15},
      {Value(Int{-1}), std::numeric_limits<T>::max()},  // reinterpreted
      {Value("-5"), 0, Outcome::Syntax},                // no sign at all
      {Value("+5"), 0, Outcome::Syntax},
      {Value("abc"), 0, Outcome::Syntax},
      {Value("08"), 0, Outcome::Syntax},
  };
}

// The wrap works in both directions: 300-256 = 44, and the int8 value -56 becomes -56+256 = 200.
// As text, 256 is the first value refused.
TEST(ConvertTo, Uint8) {
  expectTable<std::uint8_t>(ConvertToUint8, "uint8",
                            unsignedCommon<std::uint8_t>() +
                                std::vector<Case<std::uint8_t>>{
                                    {Value(Int{300}), 44},
                                    {Value(std::int8_t{-56}), 200},
                                    {Value("255"), 255},
                                    {Value("0xff"), 255},
                                    {Value("256"), 0, Outcome::Range},
                                } +
                                refusedByEvery<std::uint8_t>());
}

TEST(ConvertTo, Uint16) {
  expectTable<std::uint16_t>(ConvertToUint16, "uint16",
                             unsignedCommon<std::uint16_t>() +
                                 std::vector<Case<std::uint16_t>>{
                                     {Value("65535"), 65535},
                                     {Value("65536"), 0, Outcome::Range},
                                 } +
                                 refusedByEvery<std::uint16_t>());
}

TEST(ConvertTo, Uint32) {
  expectTable<std::uint32_t>(ConvertToUint32, "uint32",
                             unsignedCommon<std::uint32_t>() +
                                 std::vector<Case<std::uint32_t>>{
                                     {Value("4294967295"), 4294967295u},
                                     {Value("4294967296"), 0, Outcome::Range},
                                 } +
                                 refusedByEvery<std::uint32_t>());
}

template <class T>
std::vector<Case<T>> unsigned64() {
  // Two rows guard the upper half of the range. 2^63 is about 9.22e18 and 1e19 lies above it, so a
  // float that went through a signed 64-bit integer on the way could not give these results.
  return {
      {Value("18446744073709551615"), std::numeric_limits<T>::max()},
      {Value("0xffffffffffffffff"), std::numeric_limits<T>::max()},
      {Value("18446744073709551616"), 0, Outcome::Range},
      // From 2^63 up to below 2^64 a float converts exactly.
      {Value(0x1p63), T{1} << 63},
      {Value(1e19), 10000000000000000000u},
  };
}

TEST(ConvertTo, Uint) {
  expectTable<Uint>(ConvertToUint, "uint", unsignedCommon<Uint>() + unsigned64<Uint>() + refusedByEvery<Uint>());
}

TEST(ConvertTo, Uint64) {
  expectTable<std::uint64_t>(ConvertToUint64, "uint64",
                             unsignedCommon<std::uint64_t>() + unsigned64<std::uint64_t>() +
                                 refusedByEvery<std::uint64_t>());
}

// Rows for both float widths. Their literals, such as 1.5 and 2.5, are exact in single precision,
// so one table fits both; values that round differently belong in the tests of the two targets.
template <class F>
std::vector<Case<F>> floatCommon() {
  const F inf = std::numeric_limits<F>::infinity();
  // Underflow and overflow differ: "1e-400" gives zero, but "1e400" is a range error even though
  // the word "inf" is valid text. Here "-infinity" may carry a sign and "-nan" may not.
  // Hexadecimal text, accepted for integers, is a syntax error for floats.
  return {
      {Value(), 0},
      {Value(true), 1},
      {Value(Int{-3}), -3},
      {Value(std::uint8_t{200}), 200},
      {Value(std::complex<double>(2.5, 1)), 2.5},
      {Value(""), 0},
      {Value("1.5"), 1.5},
      {Value("+1.5"), 1.5},
      {Value("-.5"), -0.5},
      {Value("5."), 5},
      {Value("1e3"), 1000},
      {Value("1E+3"), 1000},
      {Value("25e-1"), 2.5},
      {Value("-0"), -F{0}},
      {Value("inf"), inf},
      {Value("+Inf"), inf},
      {Value("-infinity"), -inf},
      {Value("INFINITY"), inf},
      {Value("nan"), std::numeric_limits<F>::quiet_NaN()},
      {Value("NaN"), std::numeric_limits<F>::quiet_NaN()},
      {Value("1e-400"), 0},  // below the smallest subnormal: zero, no error
      {Value("-nan"), 0, Outcome::Syntax},
      {Value("infinit"), 0, Outcome::Syntax},
      {Value("nan(1)"), 0, Outcome::Syntax},
      {Value("1e"), 0, Outcome::Syntax},
      {Value("1e+"), 0, Outcome::Syntax},
      {Value("."), 0, Outcome::Syntax},
      {Value("0x1p3"), 0, Outcome::Syntax},
      {Value("1,5"), 0, Outcome::Syntax},
      {Value(" 1"), 0, Outcome::Syntax},
      {Value("1e400"), 0, Outcome::Range},
      {Value("-1e400"), 0, Outcome::Range},
  };
}

TEST(ConvertTo, Float32) {
  // 16777217 is 2^24+1, which a single can't hold; it lies halfway between two singles and goes to
  // the even one, 16777216. The largest uint64 rounds up to 2^64. "1e39" exceeds the largest
  // single, about 3.4e38, and fails here but not for float64.
  expectTable<float>(ConvertToFloat32, "float32",
                     floatCommon<float>() +
                         std::vector<Case<float>>{
                             // Rounded once, to the nearest single.
                             {Value(Int{16777217}), 16777216.0f},
                             {Value(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0f},
                             {Value("0.1"), 0.1f},
                             {Value("3.4028235e38"), std::numeric_limits<float>::max()},
                             {Value("1e39"), 0, Outcome::Range},
                         } +
                         refusedByEvery<float>());
}

TEST(ConvertTo, Float64) {
  // Widening 0.1f keeps the single's value, which is not the double nearest to 0.1, hence the cast
  // in the expected result.
  expectTable<double>(ConvertToFloat64, "float64",
                      floatCommon<double>() +
                          std::vector<Case<double>>{
                              {Value(0.1f), static_cast<double>(0.1f)},
                              {Value(std::numeric_limits<std::uint64_t>::max()), 18446744073709551616.0},
                              {Value("1e39"), 1e39},
                              {Value("1e308"), 1e308},
                              {Value("1e309"), 0, Outcome::Range},
                          } +
                          refusedByEvery<double>());
}

TEST(ConvertTo, Complex64) {
  using C = std::complex<float>;
  // Both parts of a complex source are narrowed separately. Real sources and text fill the real
  // part and leave the imaginary part 0; "1+2i" is a syntax error because text is read as one real
  // number.
  expectTable<C>(ConvertToComplex64, "complex64",
                 std::vector<Case<C>>{
                     {Value(), C{}},
                     {Value(true), C(1, 0)},
                     {Value(Int{-2}), C(-2, 0)},
                     {Value(1.5), C(1.5f, 0)},
                     {Value(std::complex<double>(0.1, 0.2)), C(0.1f, 0.2f)},
                     {Value(""), C{}},
                     {Value("2.5"), C(2.5f, 0)},
                     {Value("1+2i"), C{}, Outcome::Syntax},
                     {Value("1e39"), C{}, Outcome::Range},
                 } + refusedByEvery<C>());
}

TEST(ConvertTo, Complex128) {
  using C = std::complex<double>;
  // The imaginary part survives here, whereas the integer, float and string targets drop it. 0.5
  // and -1.5 are exact in single precision, so widening them compares equal.
  expectTable<C>(ConvertToComplex128, "complex128",
                 std::vector<Case<C>>{
                     {Value(), C{}},
                     {Value(false), C(0, 0)},
                     {Value(std::uint16_t{9}), C(9, 0)},
                     {Value(std::complex<float>(0.5f, -1.5f)), C(0.5, -1.5)},
                     {Value("-2.5e2"), C(-250, 0)},
                     {Value("x"), C{}, Outcome::Syntax},
                     {Value("1e309"), C{}, Outcome::Range},
                 } + refusedByEvery<C>());
}

TEST(ConvertTo, String) {
  // Must outlive the table, which holds its address.
  std::string text = "via pointer";
  // Floats are written without an exponent, so 1e21 becomes a 1 with 21 zeros. The digits are the
  // fewest that identify the value at its own width: 0.1f gives "0.1", where widening it to double
  // first would bring out the single's rounding error. The sign of -0.0 is kept, and infinity is
  // written with its sign.
  expectTable<std::string>(ConvertToString, "string",
                           std::vector<Case<std::string>>{
                               {Value(), ""},
                               {Value(""), ""},
                               {Value("x"), "x"},
                               {Value(&text), "via pointer"},
                               {Value(true), "true"},
                               {Value(false), "false"},
                               {Value(std::int64_t{-42}), "-42"},
                               {Value(std::int8_t{-128}), "-128"},
                               {Value(Uintptr{7}), "7"},
                               // Unsigned values of 2^63 and above stay unsigned.
                               {Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
                               {Value(Uint{1} << 63), "9223372036854775808"},
                               {Value(1e21), "1000000000000000000000"},
                               {Value(1e-7), "0.0000001"},
                               {Value(0.1), "0.1"},
                               {Value(0.1f), "0.1"},
                               {Value(16777216.0f), "16777216"},
                               {Value(-0.0), "-0"},
                               {Value(2.5), "2.5"},
                               {Value(std::numeric_limits<double>::quiet_NaN()), "NaN"},
                               {Value(std::numeric_limits<float>::infinity()), "+Inf"},
                               {Value(-std::numeric_limits<double>::infinity()), "-Inf"},
                               {Value(std::complex<double>(2.5, 1)), "2.5"},
                               {Value(std::complex<float>(0.1f, 1)), "0.1"},
                           } + refusedByEvery<std::string>());
}

// Pins the exact wording, because callers see this text. The text value is shown in its own double
// quotes inside the single quotes of the message.
TEST(ErrCanNotConvertType, Text) {
  auto r = ConvertToInt("abc");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            R"(Can not convert '"abc"' of type 'string' to 'int', reason: strconv.ParseInt: parsing "abc": invalid syntax)");

  // value after Indirect, from as passed.
  std::string big = "300";
  // The message mixes two stages on purpose: the value is the text behind the pointer, while the
  // source type is still the pointer.
  auto viaPointer = ConvertToInt8(&big);
  ASSERT_FALSE(viaPointer);
  EXPECT_EQ(viaPointer.error().Message(),
            R"(Can not convert '"300"' of type '*string' to 'int8', reason: strconv.ParseInt: parsing "300": value out of range)");

  // With no reasons, the message ends after the target type, without an empty "reason:" part.
  EXPECT_EQ(ConvertToUint8(Level{3}).error().Message(),
            "Can not convert '3' of type 'qf::test::reflect::Level' to 'uint8'");
  // Built directly to reach cases the converters above don't give: a newline and quotes inside the
  // value, which are escaped, and more than one reason, which are joined by a comma.
  EXPECT_EQ(NewErrCanNotConvertType(Value("a\n\"b\""), &TypeOf<std::string>(), &TypeOf<Int>(), "one", "two").Message(),
            R"(Can not convert '"a\n\"b\""' of type 'string' to 'int', reason: one, two)");
  // A null source type goes with an absent value, and both print as <nil>.
  EXPECT_EQ(NewErrCanNotConvertType(Value(), nullptr, &TypeOf<Level>()).Message(),
            "Can not convert '<nil>' of type '<nil>' to 'qf::test::reflect::Level'");
}

TEST(ConvertToType, TargetsHoldExactlyTheirType) {
  auto n = ConvertToType("42", TypeOf<std::int8_t>());
  ASSERT_TRUE(n) << n.error().Message();
  // As gives null when the result holds another type. This is therefore the check that the result
  // is exactly int8 and not a wider integer with the same value, and it guards the dereference
  // that follows.
  ASSERT_NE(n->As<std::int8_t>(), nullptr);
  EXPECT_EQ(*n->As<std::int8_t>(), 42);

  auto f = ConvertToType(Int{3}, TypeOf<float>());
  ASSERT_TRUE(f);
  ASSERT_NE(f->As<float>(), nullptr);
  EXPECT_EQ(*f->As<float>(), 3.0f);

  // Absent: a basic target's zero value, anything else the error.
  auto zero = ConvertToType(Value(), TypeOf<std::string>());
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero->As<std::string>(), "");
  EXPECT_FALSE(ConvertToType(Value(), TypeOf<Level>()));

  // A member's failure comes back as it is.
  auto bad = ConvertToType("300", TypeOf<std::int8_t>());
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().As<ErrCanNotConvertType>(), nullptr);
  // A single reason shows that the error was not wrapped again on its way out.
  EXPECT_EQ(bad.error().As<ErrCanNotConvertType>()->reason.size(), 1u);
}

// With the interface type as target there is nothing to convert, even for types refused elsewhere.
// Equal addresses show that the result refers to the same storage as the input.
TEST(ConvertToType, InterfaceTakesTheValueAsItIs) {
  const Value values[] = {Value(), Value("x"), Value(Level{2}), Value(Point{5, "p"}), Value(std::vector<Int>{1})};
  for (const auto& v : values) {
    auto r = ConvertToType(v, TypeOf<Value>());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Type(), v.Type());
    EXPECT_EQ(r->Ptr(), v.Ptr());
  }
}

// Many of these inputs look convertible: "5" is a good number and "[1]" reads like a list. The
// target is refused all the same, and text is not parsed into a record, list or pointer. The empty
// map and empty list are refused too, so the mismatch is found from the types and not from a
// failing element.
TEST(ConvertToType, RefusesNamedRecordUintptrAndCompositeMismatches) {
  const struct {
    Value value;
    const Type* target;
  } cases[] = {
      {Value("5"), &TypeOf<Level>()},
      {Value("5"), &TypeOf<Token>()},
      {Value("5"), &TypeOf<Uintptr>()},
      {Value("{}"), &TypeOf<Point>()},
      {Value(std::vector<std::string>{"1"}), &TypeOf<Int>()},
      {Value(std::map<std::string, std::string>{}), &TypeOf<std::vector<Int>>()},
      {Value(std::vector<std::string>{}), &TypeOf<std::map<std::string, Int>>()},
      {Value("[1]"), &TypeOf<std::vector<Int>>()},
      {Value("1"), &TypeOf<Int*>()},
  };
  for (const auto& c : cases) {
    auto r = ConvertToType(c.value, *c.target);
    ASSERT_FALSE(r) << c.target->String();
    const auto* e = r.error().As<ErrCanNotConvertType>();
    ASSERT_NE(e, nullptr) << r.error().Message();
    // Here the descriptor's address is compared, which is stricter than the name comparison used
    // for the tables.
    EXPECT_EQ(e->to, c.target);
    EXPECT_EQ(e->from, c.value.Type());
    EXPECT_TRUE(e->reason.empty()) << r.error().Message();
  }
}

TEST(ConvertToType, ListsElementByElement) {
  // Elements follow the same text rules as single values: "0x10" gives 16 and the empty string
  // gives 0 rather than being skipped, so the length is kept.
  auto ints = ConvertToType(std::vector<std::string>{"1", "0x10", "", "-3"}, TypeOf<std::vector<Int>>());
  ASSERT_TRUE(ints) << ints.error().Message();
  EXPECT_EQ(*ints->As<std::vector<Int>>(), (std::vector<Int>{1, 16, 0, -3}));

  // Elements of an interface list are what they hold.
  auto mixed = ConvertToType(std::vector<Value>{Value("2"), Value(std::int8_t{3}), Value(true)},
                             TypeOf<std::vector<std::uint8_t>>());
  // The sources differ in type within one list: text "2", an int8 and a bool give 2, 3 and 1.
  ASSERT_TRUE(mixed) << mixed.error().Message();
  EXPECT_EQ(*mixed->As<std::vector<std::uint8_t>>(), (std::vector<std::uint8_t>{2, 3, 1}));

  // Into a list of interfaces, each element as it is.
  auto anys = ConvertToType(std::vector<Int>{4, 5}, TypeOf<std::vector<Value>>());
  ASSERT_TRUE(anys);
  const auto& held = *anys->As<std::vector<Value>>();
  ASSERT_EQ(held.size(), 2u);
  // The element still holds an Int inside its interface, so As<Int> finds it.
  EXPECT_EQ(*held[1].As<Int>(), 5);

  // The first bad element's error, unchanged.
  auto bad = ConvertToType(std::vector<std::string>{"1", "x", "300"}, TypeOf<std::vector<std::int8_t>>());
  // "x" and "300" would both fail, with different reasons. The message must name "x", the earlier
  // one, and says nothing about its position in the list.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            R"(Can not convert '"x"' of type 'string' to 'int8', reason: strconv.ParseInt: parsing "x": invalid syntax)");

  // A list element may itself be a list, so the conversion has to apply to inner lists of
  // different lengths too.
  auto nested = ConvertToType(std::vector<std::vector<std::string>>{{"1"}, {"2", "3"}},
                              TypeOf<std::vector<std::vector<double>>>());
  ASSERT_TRUE(nested);
  EXPECT_EQ(*nested->As<std::vector<std::vector<double>>>(), (std::vector<std::vector<double>>{{1}, {2, 3}}));
}

TEST(ConvertToType, MapsEntryByEntry) {
  const std::map<std::string, std::string> texts{{"a", "1"}, {"b", "0x2"}};
  auto ints = ConvertToType(texts, TypeOf<std::map<std::string, Int>>());
  ASSERT_TRUE(ints) << ints.error().Message();
  using IntMap = std::map<std::string, Int>;
  EXPECT_EQ(*ints->As<IntMap>(), (IntMap{{"a", 1}, {"b", 2}}));

  // Keys are converted as well as values: the text "10" becomes the number 10, while the string
  // value stays as it is.
  auto keys = ConvertToType(std::map<std::string, std::string>{{"10", "x"}}, TypeOf<std::map<std::uint16_t, std::string>>());
  ASSERT_TRUE(keys) << keys.error().Message();
  using KeyMap = std::map<std::uint16_t, std::string>;
  EXPECT_EQ(keys->As<KeyMap>()->at(10), "x");

  auto badValue = ConvertToType(std::map<std::string, std::string>{{"a", "1"}, {"b", "no"}},
                                TypeOf<std::map<std::string, Int>>());
  ASSERT_FALSE(badValue);
  EXPECT_NE(badValue.error().Message().find(R"('"no"')"), std::string::npos) << badValue.error().Message();

  // The value needs no change from string to string, so this failure can come only from the key.
  auto badKey = ConvertToType(std::map<std::string, std::string>{{"k", "1"}}, TypeOf<std::map<Int, std::string>>());
  ASSERT_FALSE(badKey);
  EXPECT_NE(badKey.error().Message().find(R"('"k"')"), std::string::npos) << badKey.error().Message();
}

// Follows at most one pointer. That is what lets a pointer to a number convert while a pointer to
// a pointer is refused by the targets above.
TEST(Indirect, OneLevel) {
  // An absent value and a null pointer both come out invalid, which fits the tables, where either
  // gives the target's zero value.
  EXPECT_FALSE(Indirect(Value()).IsValid());
  EXPECT_FALSE(Indirect(Value(static_cast<Int*>(nullptr))).IsValid());

  Int n = 7;
  const Value through = Indirect(&n);
  ASSERT_EQ(through.Type(), &TypeOf<Int>());
  EXPECT_EQ(through.Ptr(), &n) << "a view of the variable, not a copy";

  Int* p = &n;
  // One level down from a pointer to a pointer is still a pointer. The result's storage is p
  // itself, so the address of n has to be read out of it through the type.
  const Value inner = Indirect(&p);
  ASSERT_EQ(inner.Type(), &TypeOf<Int*>());
  EXPECT_EQ(inner.Type()->GetPointer(inner.Ptr()), &n);

  const Value plain("x");
  // A value that is no pointer comes back with the same storage, so callers can apply this step
  // without testing the kind first.
  EXPECT_EQ(Indirect(plain).Ptr(), plain.Ptr());
  EXPECT_EQ(IndirectValue(&n).Ptr(), &n);
  EXPECT_EQ(IndirectValue(plain).Ptr(), plain.Ptr());
}

}  // namespace
}  // namespace qf::util::reflect
