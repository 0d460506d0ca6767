/*
 * Translates enumeration values to names and back, and to and from JSON strings, through a pair of
 * hash maps filled together by add(). The TargetType functions are thin wrappers that cast to the
 * integer value and share one table, built on first use. An empty string stands for "no name"
 * throughout, so a lookup miss becomes an error only in the JSON functions.
 */
#include "gateway/const.hpp"

#include <boost/json/value.hpp>

#include "lib/util/encoding/json/reader.hpp"

namespace qf::gateway {

namespace {

Error invalidEnum(std::string_view name) { return Errorf("Invalid EnumType[{}] value", name); }

const EnumNames& targetTypeNames() {
  static const EnumNames names(kTargetTypeNames);
  return names;
}

}  // namespace

void EnumNames::add(std::int64_t value, std::string_view name) {
  names_.emplace(value, std::string(name));
  // emplace keeps an existing entry, so a repeated name would decode to the first value it was
  // given.
  values_.emplace(std::string(name), value);
}

std::string EnumNames::Name(std::int64_t value) const {
  const auto it = names_.find(value);
  return it == names_.end() ? std::string() : it->second;
}

Result<std::string> EnumNames::MarshalJSON(std::int64_t value) const {
  const std::string name = Name(value);
  if (name.empty()) return invalidEnum(name);
  return "\"" + name + "\"";
}

Result<std::int64_t> EnumNames::UnmarshalJSON(std::string_view bytes) const {
  auto v = util::encoding::json::Parse(bytes);
  if (!v) return v.error();
  std::string name;
  if (v->is_string()) {
    name.assign(v->get_string().data(), v->get_string().size());
  } else if (!v->is_null()) {
    return Error::New("json: cannot decode a non-string value into an enumeration name");
  }
  const auto it = values_.find(name);
  if (it == values_.end()) return invalidEnum(name);
  return it->second;
}

std::string String(TargetType t) { return targetTypeNames().Name(static_cast<std::int64_t>(t)); }

Result<std::string> MarshalJSON(TargetType t) { return targetTypeNames().MarshalJSON(static_cast<std::int64_t>(t)); }

// `bytes` must include the JSON quotes: "PROBE" in quotes gives 1, its place in kTargetTypeNames.
Error UnmarshalJSON(TargetType& t, std::string_view bytes) {
  auto v = targetTypeNames().UnmarshalJSON(bytes);
  if (!v) return v.error();
  t = static_cast<TargetType>(*v);
  return {};
}

}  // namespace qf::gateway
