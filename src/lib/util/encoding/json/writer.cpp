#include "lib/util/encoding/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/util/encoding/hex.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/write-sink.hpp"
#include "lib/util/encoding/utf8.hpp"

namespace qf::util::encoding::json {

using detail::Sink;
using detail::maxNumber;
using detail::writeString;
using detail::writeDouble;
using detail::isExactInDouble;

namespace {

// What a byte needs inside a string: 0 nothing, 1 an escape, 2 a look at
// the UTF-8 sequence it starts.
constexpr std::array<std::uint8_t, 256> byteClass = [] {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}();

// A string is escaped this many bytes at a time, so that the room it
// needs stays small whatever its length.
constexpr std::size_t chunk = 4096;
// The most one byte read can write (\u00XX, \ufffd).
constexpr std::size_t maxPerByte = 6;

bool isLineSeparator(std::string_view s, std::size_t i, std::size_t len) {
  return len == 3 && static_cast<unsigned char>(s[i]) == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
         (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8;
}

char* put6(char* p, const char (&escape)[7]) {
  std::memcpy(p, escape, 6);
  return p + 6;
}

// Writes the escaped form of the sequences of s that start at i and before
// `stop`, with room for maxPerByte bytes per byte. When `raw`, s is the
// inside of a string literal of a text the parser accepted: its own escapes
// are kept and the first unescaped quote ends it. Returns where it
// stopped: at stop or past it (a sequence that started before it), or at
// that quote.
template <bool raw>
std::size_t escape(char*& p, std::string_view s, std::size_t i, std::size_t stop) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < stop) {
    const unsigned char c = b[i];
    const std::uint8_t kind = byteClass[c];
    if (kind == 0) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (kind == 2) {
      const std::size_t len = utf8SeqLen(s, i);
      // Valid sequences stay as they are, except the two that end lines
      // in JavaScript; each invalid byte is replaced on its own.
      if (len == 0) {
        p = put6(p, "\\ufffd");
        ++i;
      } else if (isLineSeparator(s, i, len)) {
        p = put6(p, b[i + 2] == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
      } else {
        std::memcpy(p, b + i, len);
        p += len;
        i += len;
      }
      continue;
    }
    if (raw && c == '"') return i;
    if (raw && c == '\\') {
      const std::size_t n = std::min<std::size_t>(2, s.size() - i);
      std::memcpy(p, b + i, n);
      p += n;
      i += n;
      continue;
    }
    switch (c) {
      case '"': *p++ = '\\', *p++ = '"'; break;
      case '\\': *p++ = '\\', *p++ = '\\'; break;
      case '\n': *p++ = '\\', *p++ = 'n'; break;
      case '\r': *p++ = '\\', *p++ = 'r'; break;
      case '\t': *p++ = '\\', *p++ = 't'; break;
      default:
        std::memcpy(p, "\\u00", 4);
        p[4] = HexDigits[c >> 4];
        p[5] = HexDigits[c & 0xF];
        p += 6;
    }
    ++i;
  }
  return i;
}

// The inside of a string literal of an accepted text, up to its closing
// quote; returns where it stopped.
std::size_t writeRawStringBody(Sink& out, std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t stop = std::min(s.size(), i + chunk);
    char* p = out.room(maxPerByte * (stop - i));
    i = escape<true>(p, s, i, stop);
    out.wrote(p);
    if (i < stop) break;  // the closing quote
  }
  return i;
}

// Writes the shortest digits of a number, d.ddd times ten to the power
// `exp`, in JavaScript's notation: exponent form below 1e-6 and from 1e21 on.
// (With shortest digits, exp < -6 exactly when the number is below the
// double 1e-6, and exp >= 21 exactly when it is at least 1e21.)
char* writeShortest(char* p, bool negative, std::string_view digits, int exp) {
  if (negative) *p++ = '-';
  if (exp < -6 || exp >= 21) {
    *p++ = digits[0];
    if (digits.size() > 1) {
      *p++ = '.';
      std::memcpy(p, digits.data() + 1, digits.size() - 1);
      p += digits.size() - 1;
    }
    *p++ = 'e';
    *p++ = exp < 0 ? '-' : '+';
    return std::to_chars(p, p + 4, exp < 0 ? -exp : exp).ptr;
  }
  if (exp < 0) {
    *p++ = '0';
    *p++ = '.';
    const auto zeros = static_cast<std::size_t>(-exp - 1);
    std::memset(p, '0', zeros);
    p += zeros;
    std::memcpy(p, digits.data(), digits.size());
    return p + digits.size();
  }
  const auto whole = static_cast<std::size_t>(exp) + 1;  // digits before the point
  if (digits.size() <= whole) {
    std::memcpy(p, digits.data(), digits.size());
    p += digits.size();
    std::memset(p, '0', whole - digits.size());
    return p + (whole - digits.size());
  }
  std::memcpy(p, digits.data(), whole);
  p += whole;
  *p++ = '.';
  std::memcpy(p, digits.data() + whole, digits.size() - whole);
  return p + (digits.size() - whole);
}

Error refusedNumber(double f) {
  if (std::isnan(f)) return Error::New("json: unsupported value: NaN");
  return Error::New(f > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

// s as a JSON string, quotes included.
void detail::writeString(Sink& out, std::string_view s) {
  if (s.size() <= chunk) {  // the usual case, with one room for all
    char* p = out.room(maxPerByte * s.size() + 2);
    *p++ = '"';
    escape<false>(p, s, 0, s.size());
    *p++ = '"';
    out.wrote(p);
    return;
  }
  out.put('"');
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t stop = std::min(s.size(), i + chunk);
    char* p = out.room(maxPerByte * (stop - i));
    i = escape<false>(p, s, i, stop);
    out.wrote(p);
  }
  out.put('"');
}

// A finite number from its value: the shortest digits come from the
// exponent form; fixed notation would print every digit of a large
// number's exact value.
char* detail::writeDouble(char* p, double f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  const std::size_t e = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  std::string_view mant = sci.substr(0, e);
  const bool negative = mant.front() == '-';
  if (negative) mant.remove_prefix(1);
  char digits[24];
  std::size_t n = 0;
  digits[n++] = mant[0];
  for (std::size_t i = 2; i < mant.size(); ++i) digits[n++] = mant[i];
  return writeShortest(p, negative, std::string_view(digits, n), exp);
}

// A finite number written from its own text, which is much cheaper than
// finding the shortest digits of its value. A decimal of at most 15
// significant digits is the shortest form of the double nearest to it
// (doubles hold 15 decimal digits exactly), so the text's digits serve when
// f is that nearest double. It is when one exactly rounded multiplication or
// division of two exact doubles gives f. Returns null when this cannot
// tell.
char* detail::writeNumberText(char* p, double f, std::string_view text) {
  constexpr double powersOf10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                   1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int maxDigits = 15;
  char digits[maxDigits];
  int n = 0;         // significant digits kept
  int zeros = 0;     // zeros after them, not kept yet
  int fraction = 0;  // digits after the point
  std::uint64_t mantissa = 0;
  std::size_t i = text.starts_with('-') ? 1 : 0;
  bool inFraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      inFraction = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    fraction += inFraction;
    if (c == '0') {
      zeros += n > 0;  // leading zeros count for nothing
      continue;
    }
    if (n + zeros >= maxDigits) return nullptr;
    for (; zeros > 0; --zeros) {
      digits[n++] = '0';
      mantissa *= 10;
    }
    digits[n++] = c;
    mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
  }
  int exp10 = 0;
  if (i < text.size()) {  // the exponent
    ++i;
    const bool negativeExp = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    if (text.size() - i > 4) return nullptr;
    for (; i < text.size(); ++i) exp10 = exp10 * 10 + (text[i] - '0');
    if (negativeExp) exp10 = -exp10;
  }
  if (n == 0) {
    if (std::signbit(f)) *p++ = '-';
    *p++ = '0';
    return p;
  }
  const int q = zeros - fraction + exp10;  // the value is mantissa times 10^q
  if (q < -22 || q > 22) return nullptr;
  const double exact = q >= 0 ? static_cast<double>(mantissa) * powersOf10[q]
                              : static_cast<double>(mantissa) / powersOf10[-q];
  if (exact != std::fabs(f)) return nullptr;
  return writeShortest(p, std::signbit(f), std::string_view(digits, static_cast<std::size_t>(n)), n - 1 + q);
}

namespace {

Error appendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) return refusedNumber(f);
  char buf[maxNumber];
  out.append(buf, static_cast<std::size_t>(writeDouble(buf, f) - buf));
  return {};
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  Sink sink(out, maxPerByte * std::min(s.size(), chunk) + 2);
  writeString(sink, s);
}

void AppendRawJSON(std::string& out, std::string_view text) {
  Sink sink(out, text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (IsSpace(c)) {
      ++i;
    } else if (c == '"') {
      sink.put('"');
      ++i;
      i += writeRawStringBody(sink, text.substr(i));
      if (i < text.size()) {
        sink.put('"');
        ++i;
      }
    } else {
      sink.put(c);
      ++i;
    }
  }
}

namespace {

// The cases with arrays of their own are kept out of AppendJSON's frame,
// which the deepest document the reader admits repeats MaxDepth times.
[[gnu::noinline]] Error appendInt64(std::string& out, std::int64_t n) {
  // An integer a double holds exactly is its own shortest form.
  if (isExactInDouble(n)) {
    char buf[24];
    out.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, n).ptr - buf));
    return {};
  }
  return appendDouble(out, static_cast<double>(n));
}

[[gnu::noinline]] Error appendObject(std::string& out, const boost::json::object& obj) {
  // Most objects are small: their order is found on the stack.
  constexpr std::size_t kOnStack = 16;
  std::array<const boost::json::key_value_pair*, kOnStack> small;
  std::vector<const boost::json::key_value_pair*> large;
  if (obj.size() > kOnStack) large.resize(obj.size());
  const std::span<const boost::json::key_value_pair*> members =
      obj.size() > kOnStack ? std::span(large) : std::span(small.data(), obj.size());
  std::size_t k = 0;
  for (const auto& kv : obj) members[k++] = &kv;
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->key() < b->key(); });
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

}  // namespace

Error AppendJSON(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return {};
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return {};
    case boost::json::kind::int64: return appendInt64(out, v.get_int64());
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
    case boost::json::kind::object: return appendObject(out, v.get_object());
  }
  return {};
}

Result<std::string> Marshal(const boost::json::value& v) {
  std::string out;
  if (Error err = AppendJSON(out, v)) return err;
  return out;
}

}  // namespace qf::util::encoding::json
