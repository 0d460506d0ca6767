#pragma once
// One level of pointer taken away.
#include "lib/util/reflect/type.hpp"

namespace qf::util::reflect {

// Absent stays absent; a pointer gives the value it points to (a pointer
// to a pointer gives the inner pointer), an empty pointer gives absent;
// anything else is returned as it is.
Value Indirect(const Value& value);

// The same step for a value already held as a Value inside the family.
Value IndirectValue(const Value& value);

}  // namespace qf::util::reflect
