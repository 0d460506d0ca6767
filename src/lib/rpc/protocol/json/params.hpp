#pragma once
// The string form of typed parameters, as notifications carry them.
#include <span>
#include <string>
#include <vector>

#include "lib/util/errors/error.hpp"
#include "lib/util/reflect/type.hpp"

namespace qf::rpc::protocol::json {

// One text per parameter: strings (named string types too) as they are;
// records, lists, maps and arrays as their JSON text; a pointer only to a
// record (its JSON text, null when empty); everything else through
// reflect::ConvertToString, an absent value giving the empty text.
Result<std::vector<std::string>> convertParamsToStringArray(std::span<const util::reflect::Value> params);

}  // namespace qf::rpc::protocol::json
