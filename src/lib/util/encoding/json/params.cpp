/*
 * Fills typed variables from a JSON array of strings. DecodeStringArray streams the array through
 * a handler that appends each element directly to the result and stops the parser at the first
 * element that does not fit. SetValueWithJSONStringArray compares the counts and then passes each
 * string with its target to bindOne, which either parses the string as JSON again or converts it
 * as plain text.
 */
#include "lib/util/encoding/json/params.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include "lib/util/encoding/json/handler.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/typed.hpp"
#include "lib/util/reflect/convert.hpp"

namespace qf::util::encoding::json {

namespace {

using reflect::Kind;
using reflect::KindName;
using reflect::Value;

// For these kinds the string itself holds JSON: the element "[1,2]" is parsed a second time to
// fill a list.
bool takesJSONText(Kind k) { return k == Kind::Array || k == Kind::Map || k == Kind::Slice || k == Kind::Struct; }

Error bindOne(std::size_t i, const std::string& text, const Value& target) {
  if (target.Kind() != Kind::Ptr) {
    return Errorf("Type of target[{}] must be ptr but is {}, value={}", i, KindName(target.Kind()), text);
  }
  const reflect::Type& elem = *target.Type()->Elem();
  // target.Ptr() is where the pointer is stored; GetPointer reads from there the address of the
  // variable to fill. Both this and Elem() rely on the kind check above.
  void* variable = target.Type()->GetPointer(target.Ptr());
  if (!variable) return Errorf("Type of target[{}] is an empty ptr, value={}", i, text);
  if (takesJSONText(elem.Kind())) return Unmarshal(text, elem, variable);
  if (elem.Kind() == Kind::Ptr) return Errorf("Type of target[{}] cannot be double ptr, value={}", i, text);
  // The conversion makes a separate value and the variable is assigned only after it succeeds, so
  // a failed conversion leaves the variable as it was.
  auto converted = reflect::ConvertToType(Value(text), elem);
  if (!converted) {
    return Errorf("Type conversion of value[{}] has been failed to {}[{}]", text, KindName(elem.Kind()), i);
  }
  reflect::AssignValue(elem, variable, *converted);
  return {};
}

// Reads an array of strings (a null element is the empty string) without
// building it as a value; the first element of another kind stops it.
class stringArrayReader : public parserHandler {
 public:

  explicit stringArrayReader(std::vector<std::string>& out) : out_(out) {}

  // Why the text is not a list of strings; empty when it is one.
  const qf::Error& failure() const { return failure_; }

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  // Only the outermost array passes. In [["a"]] the second begin finds depth_ at 1 and is refused
  // as element 0. depth_ is never lowered, since the text is over once that array ends.
  bool on_array_begin(ec& e) { return depth_++ == 0 || refuse(e, false); }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec& e) { return refuse(e, true); }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(sv s, std::size_t, ec& e) {
    if (depth_ != 1) return refuse(e, false);
    pieces_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec& e) {
    if (depth_ != 1) return refuse(e, false);
    // A string that came in one piece is built in place from the parser's view; only a split one
    // goes through pieces_, which must be empty again for the next element.
    if (pieces_.empty()) {
      out_.emplace_back(s.data(), s.size());
    } else {
      pieces_.append(s.data(), s.size());
      out_.push_back(std::move(pieces_));
      pieces_.clear();
    }
    return true;
  }
  // An object is refused at its begin event, so the parser stops before it gets to a key.
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  // Pieces of a number need no check: the event that completes the number refuses it.
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec& e) { return refuse(e, false); }
  bool on_uint64(std::uint64_t, sv, ec& e) { return refuse(e, false); }
  bool on_double(double, sv, ec& e) { return refuse(e, false); }
  bool on_bool(bool, ec& e) { return refuse(e, false); }
  bool on_null(ec& e) {
    if (depth_ != 1) return refuse(e, false);
    out_.emplace_back();
    return true;
  }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  // A value where no string may stand: the whole text, or an element.
  bool refuse(ec& e, bool object) {
    if (depth_ == 0) {
      failure_ = Errorf("json: cannot decode {} into a list of strings", object ? "object" : "a single value");
    } else {
      // Each accepted element added one entry, so the size is the zero-based index of the refused
      // one: 2 for ["a",null,3].
      failure_ = Errorf("json: cannot decode element {} of the params into a string", out_.size());
    }
    // The parser needs an error code set when a handler returns false. Which code it is does not
    // matter, because DecodeStringArray looks at failure_ first.
    e = boost::json::error::exception;  // stops the parser
    return false;
  }

  std::vector<std::string>& out_;
  std::string pieces_;
  int depth_ = 0;
  qf::Error failure_;
};

}  // namespace

Result<std::vector<std::string>> DecodeStringArray(std::string_view raw) {
  boost::json::parse_options opts;
  opts.max_depth = MaxDepth;
  opts.allow_invalid_utf8 = true;
  std::vector<std::string> out;
  boost::json::basic_parser<stringArrayReader> p(opts, out);
  boost::system::error_code ec;
  p.write_some(false, raw.data(), raw.size(), ec);
  // This has to come before the check of `ec`, which a refusal sets too: [1] is valid JSON, so
  // Validate would find no error to return for it.
  if (p.handler().failure()) return p.handler().failure();
  if (ec) return Validate(raw);  // the reason, with its offset
  return out;
}

Error SetValueWithJSONStringArray(std::string_view raw, std::span<const reflect::Value> targets) {
  auto texts = DecodeStringArray(raw);
  if (!texts) return texts.error();
  // Checked before anything is bound, so a wrong count leaves every target untouched.
  if (texts->size() != targets.size()) {
    return Errorf("Count of raw[{}] and targets[{}] is not same", texts->size(), targets.size());
  }
  for (std::size_t i = 0; i < targets.size(); ++i) {
    if (Error err = bindOne(i, (*texts)[i], targets[i])) return err;
  }
  return {};
}

}  // namespace qf::util::encoding::json
