#include "lib/util/encoding/json/writer.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <array>
#include <span>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/util/encoding/utf8.hpp"

namespace qf::util::encoding::json {

namespace {

constexpr char hexDigits[] = "0123456789abcdef";

bool isLineSeparator(std::string_view s, std::size_t i, std::size_t len) {
  return len == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

// The body of a string: s up to its end, or, when `raw`, up to the first
// unescaped quote (s is then the inside of a string literal of a text the
// parser accepted, whose own escapes are kept). Returns where it stopped.
std::size_t appendStringBody(std::string& out, std::string_view s, bool raw) {
  std::size_t start = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    std::size_t len = 1;
    if (c >= 0x80) {
      len = utf8SeqLen(s, i);
      // Valid sequences stay in the run, except the two that end lines in
      // JavaScript.
      if (len != 0 && !isLineSeparator(s, i, len)) {
        i += len;
        continue;
      }
    }
    if (raw && c == '"') break;
    if (raw && c == '\\') {
      i += std::min<std::size_t>(2, s.size() - i);
      continue;
    }
    out.append(s.substr(start, i - start));
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x80) {
          out += "\\u00";
          out += hexDigits[c >> 4];
          out += hexDigits[c & 0xF];
        } else if (len == 0) {
          // One replacement per invalid byte.
          out += "\\ufffd";
          len = 1;
        } else {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        }
    }
    i += len;
    start = i;
  }
  out.append(s.substr(start, i - start));
  return i;
}

Error appendDouble(std::string& out, double f) {
  if (std::isnan(f)) return Error::New("json: unsupported value: NaN");
  if (std::isinf(f)) return Error::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits come from the exponent form; fixed notation would
  // print every digit of a large number's exact value.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string_view mant = sci.substr(0, e);
  if (mant.front() == '-') {
    out += '-';
    mant.remove_prefix(1);
  }
  std::string digits(mant.substr(0, 1));
  if (mant.size() > 2) digits.append(mant.substr(2));
  const double a = std::fabs(f);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
  } else if (digits.size() <= static_cast<std::size_t>(exp) + 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exp) + 1 - digits.size(), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exp) + 1);
    out += '.';
    out.append(digits, static_cast<std::size_t>(exp) + 1);
  }
  return {};
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out += '"';
  appendStringBody(out, s, false);
  out += '"';
}

void AppendRawJSON(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (c == '"') {
      out += '"';
      ++i;
      i += appendStringBody(out, text.substr(i), true);
      if (i < text.size()) {
        out += '"';
        ++i;
      }
    } else {
      out += c;
      ++i;
    }
  }
}

Error AppendJSON(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return {};
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case boost::json::kind::int64: {
      // An integer a double holds exactly is its own shortest form.
      const std::int64_t n = v.get_int64();
      if (n > -(std::int64_t{1} << 53) && n < (std::int64_t{1} << 53)) {
        char buf[24];
        out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
        return {};
      }
      return appendDouble(out, static_cast<double>(n));
    }
    case boost::json::kind::uint64: return appendDouble(out, static_cast<double>(v.get_uint64()));
    case boost::json::kind::double_: return appendDouble(out, v.get_double());
    case boost::json::kind::string: AppendString(out, v.get_string()); return {};
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        if (Error err = AppendJSON(out, e)) return err;
      }
      out += ']';
      return {};
    }
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      // Most objects are small: their order is found on the stack.
      constexpr std::size_t kOnStack = 16;
      std::array<const boost::json::key_value_pair*, kOnStack> small;
      std::vector<const boost::json::key_value_pair*> large;
      if (obj.size() > kOnStack) large.resize(obj.size());
      const std::span<const boost::json::key_value_pair*> members =
          obj.size() > kOnStack ? std::span(large) : std::span(small.data(), obj.size());
      std::size_t k = 0;
      for (const auto& kv : obj) members[k++] = &kv;
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      bool first = true;
      for (const auto* kv : members) {
        if (!first) out += ',';
        first = false;
        AppendString(out, kv->key());
        out += ':';
        if (Error err = AppendJSON(out, kv->value())) return err;
      }
      out += '}';
      return {};
    }
  }
  return {};
}

Result<std::string> Marshal(const boost::json::value& v) {
  std::string out;
  if (Error err = AppendJSON(out, v)) return err;
  return out;
}

}  // namespace qf::util::encoding::json
