#include "lib/util/encoding/json/params.hpp"

#include <boost/json/value.hpp>

#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/typed.hpp"
#include "lib/util/reflect/convert.hpp"

namespace qf::util::encoding::json {

namespace {

using reflect::Kind;
using reflect::KindName;
using reflect::Value;

bool takesJSONText(Kind k) { return k == Kind::Array || k == Kind::Map || k == Kind::Slice || k == Kind::Struct; }

Error bindOne(std::size_t i, const std::string& text, const Value& target) {
  if (target.Kind() != Kind::Ptr) {
    return Errorf("Type of target[{}] must be ptr but is {}, value={}", i, KindName(target.Kind()), text);
  }
  const reflect::Type& elem = *target.Type()->Elem();
  void* variable = target.Type()->GetPointer(target.Ptr());
  if (!variable) return Errorf("Type of target[{}] is an empty ptr, value={}", i, text);
  if (takesJSONText(elem.Kind())) return Unmarshal(text, elem, variable);
  if (elem.Kind() == Kind::Ptr) return Errorf("Type of target[{}] cannot be double ptr, value={}", i, text);
  auto converted = reflect::ConvertToType(Value(text), elem);
  if (!converted) {
    return Errorf("Type conversion of value[{}] has been failed to {}[{}]", text, KindName(elem.Kind()), i);
  }
  reflect::AssignValue(elem, variable, *converted);
  return {};
}

}  // namespace

Result<std::vector<std::string>> DecodeStringArray(std::string_view raw) {
  auto v = Parse(raw);
  if (!v) return v.error();
  if (!v->is_array()) {
    return Errorf("json: cannot decode {} into a list of strings", v->is_object() ? "object" : "a single value");
  }
  std::vector<std::string> out;
  const auto& arr = v->get_array();
  out.reserve(arr.size());
  for (std::size_t i = 0; i < arr.size(); ++i) {
    if (arr[i].is_string()) {
      out.emplace_back(arr[i].get_string());
    } else if (arr[i].is_null()) {
      out.emplace_back();
    } else {
      return Errorf("json: cannot decode element {} of the params into a string", i);
    }
  }
  return out;
}

Error SetValueWithJSONStringArray(std::string_view raw, std::span<const reflect::Value> targets) {
  auto texts = DecodeStringArray(raw);
  if (!texts) return texts.error();
  if (texts->size() != targets.size()) {
    return Errorf("Count of raw[{}] and targets[{}] is not same", texts->size(), targets.size());
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (Error err = bindOne(i, (*texts)[i], targets[i])) return err;
  }
  return {};
}

}  // namespace qf::util::encoding::json
