/*
 * Goes by kind alone, so an absent value, of kind Invalid, passes through unchanged.
 */
#include "lib/util/reflect/indirect.hpp"

namespace qf::util::reflect {

Value Indirect(const Value& value) {
  if (value.Kind() != Kind::Ptr) return value;
  return value.Elem();
}

Value IndirectValue(const Value& value) { return Indirect(value); }

}  // namespace qf::util::reflect
