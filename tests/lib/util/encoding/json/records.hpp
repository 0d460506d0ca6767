/*
 * Declares small records and a ConfigFields overload for each that lists its members in a table.
 * The std::type_identity tag picks the overload without needing an object, and argument-dependent
 * lookup finds it through the record's own namespace.
 */
#pragma once
// Records the typed JSON tests bind and write.
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "lib/configuration/fields.hpp"

namespace qf::test::params {

struct Inner {
  std::string Note;
};

struct Base {
  std::int64_t ID = 0;
};

// A record as a servlet declares it: a lower level, plain fields, a
// section reference and a list.
struct Order : Base {
  std::string Name;
  std::uint16_t Count = 0;
  double Ratio = 0;
  bool Urgent = false;
  std::vector<std::string> Tags;
  // Makes Order movable but not copyable, so tests hand over its address.
  std::unique_ptr<Inner> Extra;
};

inline const configuration::Table& ConfigFields(std::type_identity<Inner>) {
  using configuration::Field;
  // Built once, on the first call, and alive until the program ends, so the returned reference
  // stays valid.
  static const auto t = configuration::Table::Of<Inner>("Inner", {Field::Member<&Inner::Note>("Note", "note")});
  return t;
}
inline const configuration::Table& ConfigFields(std::type_identity<Base>) {
  using configuration::Field;
  static const auto t = configuration::Table::Of<Base>("Base", {Field::Member<&Base::ID>("ID", "id")});
  return t;
}
inline const configuration::Table& ConfigFields(std::type_identity<Order>) {
  using configuration::Field;
  // MarshalValue writes members in this order; with Base first, "id" leads the output.
  static const auto t = configuration::Table::Of<Order>("Order", {
      Field::Embedded<Order, Base>("Base"),
      Field::Member<&Order::Name>("Name", "name"),
      Field::Member<&Order::Count>("Count", "count"),
      Field::Member<&Order::Ratio>("Ratio", "ratio"),
      Field::Member<&Order::Urgent>("Urgent", "urgent"),
      Field::Member<&Order::Tags>("Tags", "tags"),
      Field::Member<&Order::Extra>("Extra", "extra"),
  });
  return t;
}

// Has no enumerators, yet is a type distinct from std::int32_t.
enum class Level : std::int32_t {};

}  // namespace qf::test::params
