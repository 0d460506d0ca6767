/*
 * Checks runtime type descriptors, the values that carry them and the text printed from both.
 * TypeOf gives the descriptor of a C++ type, Value pairs data with a descriptor, and GoSyntax
 * turns a Value into a Go-style literal. Most checks run over tables of inputs and expected
 * results, with the fixtures' named types beside plain ones.
 */
#include "lib/util/reflect/type.hpp"

#include <array>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/util/reflect/fixtures.hpp"

namespace qf::util::reflect {
namespace {

using test::reflect::Level;
using test::reflect::Point;
using test::reflect::Token;

// Level and Token report the kinds Int64 and String but keep their own names and are not basic, so
// a kind alone does not identify a type.
TEST(Type, NamesAndKinds) {
  const struct {
    const Type& type;
    Kind kind;
    std::string name;
    bool basic;
  } cases[] = {
      {TypeOf<bool>(), Kind::Bool, "bool", true},
      {TypeOf<Int>(), Kind::Int, "int", true},
      {TypeOf<int>(), Kind::Int32, "int32", true},
      {TypeOf<std::int64_t>(), Kind::Int64, "int64", true},
      {TypeOf<std::int8_t>(), Kind::Int8, "int8", true},
      {TypeOf<Uint>(), Kind::Uint, "uint", true},
      {TypeOf<std::size_t>(), Kind::Uint64, "uint64", true},
      {TypeOf<Uintptr>(), Kind::Uintptr, "uintptr", true},
      {TypeOf<float>(), Kind::Float32, "float32", true},
      {TypeOf<std::complex<double>>(), Kind::Complex128, "complex128", true},
      {TypeOf<std::string>(), Kind::String, "string", true},
      {TypeOf<Level>(), Kind::Int64, "qf::test::reflect::Level", false},
      {TypeOf<Token>(), Kind::String, "Token", false},
      {TypeOf<Point>(), Kind::Struct, "Point", false},
      {TypeOf<int*>(), Kind::Ptr, "*int32", false},
      {TypeOf<Point**>(), Kind::Ptr, "**Point", false},
      {TypeOf<std::vector<std::string>>(), Kind::Slice, "[]string", false},
      {TypeOf<std::array<Int, 3>>(), Kind::Array, "[3]int", false},
      {TypeOf<std::map<std::string, std::vector<Level>>>(), Kind::Map, "map[string][]qf::test::reflect::Level",
       false},
      {TypeOf<Value>(), Kind::Interface, "interface {}", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.Kind(), c.kind) << c.name;
    EXPECT_EQ(c.type.String(), c.name);
    EXPECT_EQ(c.type.IsBasic(), c.basic) << c.name;
  }
  // One descriptor per type: the basic table's own.
  EXPECT_EQ(&TypeOf<Int>(), &BasicType(Kind::Int));
  // Int has a kind and a descriptor of its own, so comparing addresses tells it from int64.
  EXPECT_NE(&TypeOf<Int>(), &TypeOf<std::int64_t>());
  EXPECT_EQ(&TypeOf<std::vector<Int>>(), &TypeOf<std::vector<Int>>());
  EXPECT_EQ(KindName(Kind::Ptr), "ptr");
  EXPECT_EQ(KindName(Kind::Struct), "struct");
  EXPECT_EQ(KindName(Kind::Slice), "slice");
  EXPECT_EQ(KindName(Kind::Invalid), "invalid");
}

TEST(Value, OwnsCopiesAndViewsThroughPointers) {
  std::string s = "a";
  const Value copy(s);
  s = "b";
  EXPECT_EQ(copy.Text(), "a");

  const Value ptr(&s);
  EXPECT_EQ(ptr.Elem().Text(), "b");
  // The write goes through the descriptors: the pointer type reads the stored address out of ptr,
  // and its element type, string, assigns there.
  ptr.Type()->Elem()->SetString(ptr.Type()->GetPointer(ptr.Ptr()), "c");
  EXPECT_EQ(s, "c");

  // Named types read by kind.
  EXPECT_EQ(Value(Level{-4}).Int(), -4);
  EXPECT_EQ(Value(Token{"t"}).Text(), "t");
  EXPECT_EQ(Value("lit").Kind(), Kind::String);
  EXPECT_EQ(Value(nullptr).Kind(), Kind::Invalid);
}

TEST(GoSyntax, SourceLiterals) {
  Int n = 1;
  // Control bytes and invalid UTF-8 become \x escapes while é stays, and 0.1f prints without the
  // extra digits that widening to double would show.
  const struct {
    Value value;
    std::string text;
  } cases[] = {
      {Value(), "<nil>"},
      {Value("tab\t\"q\" \x01 \xff é"), R"("tab\t\"q\" \x01 \xff é")"},
      {Value(true), "true"},
      {Value(Int{-3}), "-3"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value(2.5), "2.5"},
      {Value(0.1f), "0.1"},
      {Value(std::complex<double>(1, -2)), "(1-2i)"},
      {Value(std::vector<std::string>{"a", "b"}), R"([]string{"a", "b"})"},
      {Value(std::map<std::string, Int>{{"a", 1}, {"b", 2}}), R"(map[string]int{"a":1, "b":2})"},
      {Value(std::vector<Value>{Value(Int{1}), Value("x")}), R"([]interface {}{1, "x"})"},
      {Value(Point{4, "p"}), R"(Point{X:4, Label:"p"})"},
      {Value(static_cast<Int*>(nullptr)), "(*int)(nil)"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoSyntax(c.value), c.text);
  // The address differs between runs, so only the type and the start of the hex number are
  // compared.
  EXPECT_TRUE(GoSyntax(Value(&n)).starts_with("(*int)(0x"));
}

}  // namespace
}  // namespace qf::util::reflect
