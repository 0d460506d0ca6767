// The YAML and TOML decoders, each turning text into the common node shape
// (JSON's is util::encoding::json::ParseNode, which the JSON typed decoding
// shares).
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "lib/configuration/configuration.hpp"

namespace qf::configuration {
namespace {

// Underscores pass at any position, so "1_000" is accepted and so is "_" alone; the caller
// therefore tests the first character separately. Empty text is refused, and that lets the caller
// look at digits.front() after this check.
bool AllDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool ok = base == 16 ? std::isxdigit(static_cast<unsigned char>(c)) != 0
                    : base == 8 ? (c >= '0' && c <= '7')
                    : base == 2 ? (c == '0' || c == '1')
                                : (c >= '0' && c <= '9');
    if (!ok && c != '_') return false;
  }
  return true;
}

// Resolves a YAML plain scalar the way typed decoding reads it.
void ResolvePlain(Node& n) {
  // The scalar's text is only read here. Each outcome sets the type and the matching value and
  // leaves the original spelling in n.text, so "0x10" keeps its text beside the integer 16.
  const std::string& t = n.text;
  if (t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL") {
    n.type = Node::Type::Null;
    return;
  }
  static const char* const kTrue[] = {"y", "Y", "yes", "Yes", "YES", "on", "On", "ON", "true", "True", "TRUE"};
  static const char* const kFalse[] = {"n", "N", "no", "No", "NO", "off", "Off", "OFF", "false", "False", "FALSE"};
  for (const char* s : kTrue) {
    if (t == s) {
      n.type = Node::Type::Bool;
      n.b = true;
      return;
    }
  }
  for (const char* s : kFalse) {
    if (t == s) {
      n.type = Node::Type::Bool;
      n.b = false;
      return;
    }
  }
  // The sign is split off for the number checks, while t keeps it for the .nan comparison and the
  // final strtod.
  std::string_view body = t;
  bool neg = false;
  if (body.front() == '-' || body.front() == '+') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  // A prefix counts only with at least one character after it: "0x" alone stays base 10, fails the
  // digit check on the 'x' and ends as a string. A bare leading zero does not mean octal, so "010"
  // is ten.
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) base = 16;
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) base = 8;
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) base = 2;
  std::string_view digits = base == 10 ? body : body.substr(2);
  // The order matters: AllDigits refuses empty digits (a lone "-", for instance) before front() is
  // touched. The second test turns away a leading underscore, so "_1" becomes a string.
  if (AllDigits(digits, base) && std::isalnum(static_cast<unsigned char>(digits.front()))) {
    std::string clean;
    for (char c : digits) {
      if (c != '_') clean += c;
    }
    // strtoull reports overflow only through errno and does not clear it on success, so a value
    // left from an earlier call would look like an overflow.
    errno = 0;
    char* end = nullptr;
    const unsigned long long mag = std::strtoull(clean.c_str(), &end, base);
    if (errno == 0 && *end == '\0') {
      if (!neg && mag <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        n.type = Node::Type::Int;
        n.i = static_cast<std::int64_t>(mag);
        return;
      }
      // The negative range reaches one further than the positive: -9223372036854775808 has
      // magnitude 2^63. Subtracting in unsigned arithmetic gives its bit pattern without
      // overflowing a signed type.
      if (neg && mag <= (1ULL << 63)) {
        n.type = Node::Type::Int;
        n.i = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(mag));
        return;
      }
      // Positive values from 2^63 to 2^64-1 land here. A decimal below -2^63 matches none of the
      // three branches and goes on to the float scan.
      if (!neg) {
        n.type = Node::Type::Uint;
        n.u = mag;
        return;
      }
    }
    // Too large for any integer: a float, as YAML resolves it.
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    n.type = Node::Type::Float;
    n.d = neg ? -HUGE_VAL : HUGE_VAL;
    return;
  }
  // This compares the whole text, not body, so a signed "+.nan" is a string, while .inf above
  // takes either sign.
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    n.type = Node::Type::Float;
    n.d = std::nan("");
    return;
  }
  // [-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?
  {
    std::size_t i = 0;
    bool mant = false;
    // An underscore is accepted only once a digit has been seen.
    while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || (mant && body[i] == '_'))) {
      mant = true;
      ++i;
    }
    if (i < body.size() && body[i] == '.') {
      ++i;
      while (i < body.size() && (std::isdigit(static_cast<unsigned char>(body[i])) || body[i] == '_')) {
        mant = true;
        ++i;
      }
    }
    // An exponent needs at least one digit. "1e5" moves i to the end and is a float; "1e" clears
    // mant and stays a string.
    if (mant && i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
      std::size_t j = i + 1;
      if (j < body.size() && (body[j] == '+' || body[j] == '-')) ++j;
      const std::size_t expStart = j;
      while (j < body.size() && std::isdigit(static_cast<unsigned char>(body[j]))) ++j;
      if (j > expStart) i = j;
      else mant = false;
    }
    if (mant && i == body.size()) {
      std::string clean;
      for (char c : t) {
        if (c != '_') clean += c;
      }
      n.type = Node::Type::Float;
      n.d = std::strtod(clean.c_str(), nullptr);
      return;
    }
  }
  n.type = Node::Type::String;
}

// Copies a yaml-cpp tree into nodes, depth first. Exceptions from the library pass through to
// ParseYaml, which turns them into errors.
Node FromYaml(const YAML::Node& y) {
  Node n;
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: n.type = Node::Type::Null; break;
    case YAML::NodeType::Scalar: {
      n.text = y.Scalar();
      const std::string& tag = y.Tag();
      // yaml-cpp tags quoted scalars "!", and that is the one trace left of the quotes: "yes" in
      // quotes stays a string, while plain yes becomes a Bool.
      if (tag == "!" || tag == "tag:yaml.org,2002:str") {
        n.type = Node::Type::String;  // quoted or explicitly a string
      } else {
        ResolvePlain(n);
      }
      break;
    }
    case YAML::NodeType::Sequence:
      n.type = Node::Type::Seq;
      for (const auto& item : y) n.items.push_back(FromYaml(item));
      break;
    case YAML::NodeType::Map:
      n.type = Node::Type::Map;
      for (const auto& kv : y) {
        // Keys are taken as text and not resolved, so a key written yes stays "yes". A key that is
        // not a scalar becomes an empty name.
        n.members.push_back({kv.first.IsScalar() ? kv.first.Scalar() : std::string(), FromYaml(kv.second)});
      }
      break;
  }
  return n;
}

// TOML values arrive typed, so nothing is resolved. The text of a number is made anew from its
// value: 0x10 gets the text "16", not its spelling in the file.
Node FromToml(const toml::node& t) {
  Node n;
  if (const auto* tab = t.as_table()) {
    n.type = Node::Type::Map;
    // toml++ keeps a table sorted by key, so members follow key order, not file order.
    for (const auto& [k, v] : *tab) n.members.push_back({std::string(k.str()), FromToml(v)});
  } else if (const auto* arr = t.as_array()) {
    n.type = Node::Type::Seq;
    for (const auto& item : *arr) n.items.push_back(FromToml(item));
  } else if (const auto* s = t.as_string()) {
    n.type = Node::Type::String;
    n.text = s->get();
  } else if (const auto* i = t.as_integer()) {
    n.type = Node::Type::Int;
    n.i = i->get();
    n.text = std::to_string(n.i);
  } else if (const auto* d = t.as_floating_point()) {
    n.type = Node::Type::Float;
    n.d = d->get();
    n.text = fmt::format("{}", n.d);
  } else if (const auto* b = t.as_boolean()) {
    n.type = Node::Type::Bool;
    n.b = b->get();
    n.text = n.b ? "true" : "false";
  } else {
    // What remains are dates and times. They have no value field here, so they are carried as the
    // text toml++ prints for them.
    std::ostringstream out;
    t.visit([&out](const auto& v) { out << v; });
    n.type = Node::Type::Other;
    n.text = out.str();
  }
  return n;
}

}  // namespace

// Empty text is not an error: yaml-cpp loads it as a null node, which comes back with type Null.
Result<Node> ParseYaml(std::string_view text) {
  try {
    YAML::Node root = YAML::Load(std::string(text));
    return FromYaml(root);
  } catch (const YAML::Exception& e) {
    return Errorf("yaml: {}", e.what());
  } catch (const std::exception& e) {
    return Errorf("yaml: {}", e.what());
  }
}

Result<Node> ParseToml(std::string_view text) {
  try {
    toml::table root = toml::parse(text);
    return FromToml(root);
  } catch (const toml::parse_error& e) {
    // The parse error is caught ahead of std::exception, its base, because only it carries the
    // position for the message.
    const auto& where = e.source().begin;
    return Errorf("toml: line {} column {}: {}", where.line, where.column, e.description());
  } catch (const std::exception& e) {
    return Errorf("toml: {}", e.what());
  }
}

}  // namespace qf::configuration
