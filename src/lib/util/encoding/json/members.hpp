#pragma once
// The members of a JSON object text that a parser has already accepted,
// found without building a value, so that a decoder can keep a member's
// text exactly as it was received and see members in their order.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qf::util::encoding::json {

struct RawMember {
  std::string Name;         // decoded
  std::string_view Value;   // the value's text, as received
};

// The members of `object`, in order, repeated names included. `object`
// must be a validated JSON object (white space around it allowed).
std::vector<RawMember> ObjectMembers(std::string_view object);

// `text` without the JSON white space around it.
std::string_view TrimSpace(std::string_view text);

// The decoded text of a validated JSON string literal.
std::optional<std::string> StringText(std::string_view literal);

// What a validated value is, from its first byte: "object", "array",
// "string", "bool", "null" or "number".
const char* KindName(std::string_view value);

// A member name folded the way peers' JSON decoders match member names
// without regard to case: the ASCII fold, and the two letters outside ASCII
// that fold to an ASCII one, the Kelvin sign and long s, replaced by k and s.
std::string FoldMemberName(std::string_view name);

// Whether two member names are equal once folded.
bool MemberNamesMatch(std::string_view a, std::string_view b);

}  // namespace qf::util::encoding::json
