#pragma once
// JSON text in the node shape records are decoded from (lib/util/record):
// the configuration loader's JSON files and the JSON typed decoding.
#include <string_view>

#include "lib/util/errors/error.hpp"
#include "lib/util/record/record.hpp"

namespace qf::util::encoding::json {

// One JSON document (white space around it allowed) as a node. Objects keep
// every key in document order, repeated ones included: a later key must be
// decoded after an earlier one even when they differ only in letter case.
// Errors read "json: <reason> at offset N" and "json: extra data at offset N".
Result<record::Node> ParseNode(std::string_view text);

}  // namespace qf::util::encoding::json
