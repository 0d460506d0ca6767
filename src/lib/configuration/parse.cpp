// The three decoders, each turning text into the common node shape.
#include <cmath>
#include <cstdlib>
#include <sstream>

#include <boost/json/basic_parser_impl.hpp>
#include <toml++/toml.h>
#include <yaml-cpp/yaml.h>

#include "lib/configuration/configuration.hpp"

namespace qf::configuration {
namespace {

// Builds nodes straight from the parser's events, so that objects keep
// every key in document order, repeated ones included: a later key must be
// decoded after an earlier one even when they differ only in letter case.
class JsonHandler {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  Node root;

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) { return Open(Node::Type::Seq); }
  bool on_array_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_object_begin(boost::system::error_code&) { return Open(Node::Type::Map); }
  bool on_object_end(std::size_t, boost::system::error_code&) { return Close(); }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    Node n;
    n.type = Node::Type::String;
    n.text = std::move(part_);
    n.text.append(s.data(), s.size());
    part_.clear();
    return Put(std::move(n));
  }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    std::string key = std::move(part_);
    key.append(s.data(), s.size());
    part_.clear();
    keys_.push_back(std::move(key));
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    part_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, boost::json::string_view s, boost::system::error_code&) {
    Node n = Number(Node::Type::Int, s);
    n.i = i;
    return Put(std::move(n));
  }
  bool on_uint64(std::uint64_t u, boost::json::string_view s, boost::system::error_code&) {
    Node n = Number(Node::Type::Uint, s);
    n.u = u;
    return Put(std::move(n));
  }
  bool on_double(double d, boost::json::string_view s, boost::system::error_code&) {
    Node n = Number(Node::Type::Float, s);
    n.d = d;
    return Put(std::move(n));
  }
  bool on_bool(bool b, boost::system::error_code&) {
    Node n;
    n.type = Node::Type::Bool;
    n.b = b;
    n.text = b ? "true" : "false";
    return Put(std::move(n));
  }
  bool on_null(boost::system::error_code&) {
    Node n;
    n.text = "null";
    return Put(std::move(n));
  }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  Node Number(Node::Type t, boost::json::string_view s) {
    Node n;
    n.type = t;
    n.text = std::move(part_);
    n.text.append(s.data(), s.size());
    part_.clear();
    return n;
  }
  bool Open(Node::Type t) {
    Node n;
    n.type = t;
    open_.push_back(std::move(n));
    return true;
  }
  bool Close() {
    Node n = std::move(open_.back());
    open_.pop_back();
    return Put(std::move(n));
  }
  // Attaches a finished value to the innermost open container.
  bool Put(Node n) {
    if (open_.empty()) {
      root = std::move(n);
    } else if (open_.back().type == Node::Type::Seq) {
      open_.back().items.push_back(std::move(n));
    } else {
      open_.back().members.push_back({std::move(keys_.back()), std::move(n)});
      keys_.pop_back();
    }
    return true;
  }

  std::vector<Node> open_;
  std::vector<std::string> keys_;
  std::string part_;
};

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
  std::string_view body = t;
  bool neg = false;
  if (body.front() == '-' || body.front() == '+') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  int base = 10;
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) base = 16;
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'o' || body[1] == 'O')) base = 8;
  else if (body.size() > 2 && body[0] == '0' && (body[1] == 'b' || body[1] == 'B')) base = 2;
  std::string_view digits = base == 10 ? body : body.substr(2);
  if (AllDigits(digits, base) && std::isalnum(static_cast<unsigned char>(digits.front()))) {
    std::string clean;
    for (char c : digits) {
      if (c != '_') clean += c;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long long mag = std::strtoull(clean.c_str(), &end, base);
    if (errno == 0 && *end == '\0') {
      if (!neg && mag <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
        n.type = Node::Type::Int;
        n.i = static_cast<std::int64_t>(mag);
        return;
      }
      if (neg && mag <= (1ULL << 63)) {
        n.type = Node::Type::Int;
        n.i = static_cast<std::int64_t>(0 - static_cast<std::uint64_t>(mag));
        return;
      }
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
  if (t == ".nan" || t == ".NaN" || t == ".NAN") {
    n.type = Node::Type::Float;
    n.d = std::nan("");
    return;
  }
  // [-+]?(\.[0-9]+|[0-9][0-9_]*(\.[0-9_]*)?)([eE][-+]?[0-9]+)?
  {
    std::size_t i = 0;
    bool mant = false;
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

Node FromYaml(const YAML::Node& y) {
  Node n;
  switch (y.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null: n.type = Node::Type::Null; break;
    case YAML::NodeType::Scalar: {
      n.text = y.Scalar();
      const std::string& tag = y.Tag();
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
        n.members.push_back({kv.first.IsScalar() ? kv.first.Scalar() : std::string(), FromYaml(kv.second)});
      }
      break;
  }
  return n;
}

Node FromToml(const toml::node& t) {
  Node n;
  if (const auto* tab = t.as_table()) {
    n.type = Node::Type::Map;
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
    std::ostringstream out;
    t.visit([&out](const auto& v) { out << v; });
    n.type = Node::Type::Other;
    n.text = out.str();
  }
  return n;
}

}  // namespace

Result<Node> ParseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::basic_parser<JsonHandler> p(boost::json::parse_options{});
  const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (ec) return Errorf("json: {} at offset {}", ec.message(), used);
  // The parser stops after one document; anything but white space after it
  // is an error, not something to ignore.
  const std::size_t rest = text.find_first_not_of(" \t\r\n", used);
  if (rest != std::string_view::npos) return Errorf("json: extra data at offset {}", rest);
  return std::move(p.handler().root);
}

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
    const auto& where = e.source().begin;
    return Errorf("toml: line {} column {}: {}", where.line, where.column, e.description());
  } catch (const std::exception& e) {
    return Errorf("toml: {}", e.what());
  }
}

}  // namespace qf::configuration
