#pragma once
// JSON for typed values: decoding a text into a variable described by a
// type descriptor, and writing any value out with the project's writer.
//
// Records decode and write through their field table (lib/util/record): JSON
// keys matched without regard to case, unknown members ignored, embedded
// lower levels merged into the record's own object. Maps keep their
// entries and receive the decoded ones; lists are replaced; a fixed-size
// array takes the first elements and zeroes the rest. Numbers decode into
// integers only when integral and in range. The interface (a Value) takes
// null, bool, float64, string, []interface {} or map[string]interface {}.
#include <string>
#include <string_view>

#include "lib/util/errors/error.hpp"
#include "lib/util/reflect/type.hpp"

namespace qf::util::encoding::json {

// Decodes `text` into the variable of type t at p. The text null leaves the
// variable unchanged.
Error Unmarshal(std::string_view text, const reflect::Type& t, void* p);

// Appends v as JSON: records with their members in table order, map
// members sorted by key, integers exactly, floats as the writer writes
// numbers (float32 at its own precision), pointers as what they point to
// (null when empty), an absent value as null. Complex numbers and the
// writer's unsupported values (NaN, infinities) fail.
Error AppendValue(std::string& out, const reflect::Value& v);
Result<std::string> MarshalValue(const reflect::Value& v);

}  // namespace qf::util::encoding::json
