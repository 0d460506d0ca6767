#pragma once
// Types the reflect tests convert from and to.
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "lib/configuration/fields.hpp"
#include "lib/util/reflect/type.hpp"

namespace qf::test::reflect {

// A named integer type: not int64.
enum class Level : std::int64_t {};

struct TokenTag {
  static constexpr std::string_view name = "Token";
};
// A named text type: not string.
using Token = util::reflect::Named<TokenTag, std::string>;

struct Point {
  std::int64_t X = 0;
  std::string Label;
};

inline const configuration::Table& ConfigFields(std::type_identity<Point>) {
  using configuration::Field;
  static const configuration::Table t = configuration::Table::Of<Point>("Point", {
      Field::Member<&Point::X>("X", "x"),
      Field::Member<&Point::Label>("Label", "label"),
  });
  return t;
}

}  // namespace qf::test::reflect
