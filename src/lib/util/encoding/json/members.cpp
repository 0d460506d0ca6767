/*
 * Walks JSON text that has already been validated and cuts it into pieces without building a value
 * tree. ObjectMembers steps from key to value by index: the skip helpers each return the position
 * just past what they skipped, and StringText decodes the names. Values are views into the
 * caller's text, so that text must outlive them. The folding functions at the end compare names
 * independently of that scan.
 */
#include "lib/util/encoding/json/members.hpp"

#include <boost/json/value.hpp>

#include "lib/util/encoding/ascii.hpp"
#include "lib/util/encoding/json/reader.hpp"

namespace qf::util::encoding::json {

namespace {

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && IsSpace(t[i])) ++i;
  return i;
}

// i at the opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      // Steps over the escaped character, so that \" does not end the string.
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  // Not i, which a trailing backslash would have moved past the end.
  return t.size();
}

// The end of the value that starts at i. The text has been validated, so
// brackets need only be counted, outside strings.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      // One counter serves both bracket kinds: in {"a":[1]} depth goes 1, 2, 1, 0, and the index
      // after the last brace is returned.
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !IsSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

}  // namespace

std::string_view TrimSpace(std::string_view t) {
  const std::size_t b = skipSpace(t, 0);
  std::size_t e = t.size();
  while (e > b && IsSpace(t[e - 1])) --e;
  return t.substr(b, e - b);
}

std::optional<std::string> StringText(std::string_view literal) {
  if (literal.size() < 2 || literal.front() != '"') return std::nullopt;
  const std::string_view body = literal.substr(1, literal.size() - 2);
  // Without a backslash the body is already the decoded text; only escapes need the parser.
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  auto v = Parse(literal);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

std::vector<RawMember> ObjectMembers(std::string_view object) {
  std::vector<RawMember> out;
  const std::string_view t = TrimSpace(object);
  if (t.empty() || t.front() != '{') return out;
  std::size_t i = skipSpace(t, 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t keyEnd = skipString(t, i);
    std::optional<std::string> name = StringText(t.substr(i, keyEnd - i));
    // For {"a" : 1} keyEnd is 4, the colon is at 5 and i becomes 7.
    i = skipSpace(t, skipSpace(t, keyEnd) + 1);  // past the colon
    const std::size_t valueEnd = skipValue(t, i);
    const std::string_view value = t.substr(i, valueEnd - i);
    i = skipSpace(t, valueEnd);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
    // A name that does not decode drops its member, and the scan goes on.
    if (name) out.push_back({std::move(*name), value});
  }
  return out;
}

const char* KindName(std::string_view value) {
  // Leading white space or an empty view ends up as "number", so pass trimmed text.
  switch (value.empty() ? '\0' : value.front()) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

std::string FoldMemberName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    // substr clamps at the end of the name, so a cut-off sequence simply fails to match.
    if (name.substr(i, 2) == "\xc5\xbf") {  // U+017F long s
      out += 's';
      ++i;
    } else if (name.substr(i, 3) == "\xe2\x84\xaa") {  // U+212A Kelvin sign
      out += 'k';
      i += 2;
    } else {
      out += LowerASCII(name[i]);
    }
  }
  return out;
}

// Equal names return before either fold allocates a string.
bool MemberNamesMatch(std::string_view a, std::string_view b) { return a == b || FoldMemberName(a) == FoldMemberName(b); }

}  // namespace qf::util::encoding::json
