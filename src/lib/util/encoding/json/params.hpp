#pragma once
// Binding JSON-RPC string parameters to typed variables.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/errors/error.hpp"
#include "lib/util/reflect/type.hpp"

namespace qf::util::encoding::json {

// The strings of a JSON array of strings, a null element giving the empty
// string; any other shape fails.
Result<std::vector<std::string>> DecodeStringArray(std::string_view raw);

// Binds string i of the JSON array `raw` to targets[i], each a pointer to
// the variable that receives it: records, maps, lists and arrays take the
// string as JSON text; a pointer to a pointer is refused; every other type
// takes the string converted with reflect::ConvertToType. Stops at the
// first failure: earlier targets stay bound, later ones untouched.
Error SetValueWithJSONStringArray(std::string_view raw, std::span<const reflect::Value> targets);

}  // namespace qf::util::encoding::json
