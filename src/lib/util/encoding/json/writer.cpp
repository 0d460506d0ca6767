#include "lib/util/encoding/json/writer.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <vector>

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value.hpp>

#include "lib/util/encoding/json/handler.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/utf8.hpp"

namespace qf::util::encoding::json {

namespace {

// Output written by pointer into room made ahead, so that a piece costs
// stores instead of a checked append per character. The string has its
// final size again when the sink goes.
class Sink {
 public:
  Sink(std::string& s, std::size_t expected) : s_(s), at_(s.size()) { s_.resize(at_ + expected); }
  ~Sink() { s_.resize(at_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n more bytes; write there, then call wrote.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (s_.size() - at_ < n) [[unlikely]] grow(n);
    return s_.data() + at_;
  }
  void wrote(const char* end) { at_ = static_cast<std::size_t>(end - s_.data()); }

  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put(std::string_view t) {
    std::memcpy(room(t.size()), t.data(), t.size());
    at_ += t.size();
  }

  std::size_t size() const { return at_; }
  char* data() { return s_.data(); }
  void truncate(std::size_t n) { at_ = n; }

 private:
  [[gnu::noinline]] void grow(std::size_t n) { s_.resize(std::max(at_ + n, 2 * s_.size())); }

  std::string& s_;
  std::size_t at_;
};

constexpr char hexDigits[] = "0123456789abcdef";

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
        p[4] = hexDigits[c >> 4];
        p[5] = hexDigits[c & 0xF];
        p += 6;
    }
    ++i;
  }
  return i;
}

// s as a JSON string, quotes included.
void writeString(Sink& out, std::string_view s) {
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

// The most writeShortest writes: 17 digits, a sign, a point and an
// exponent, or 21 places and a sign, or "0." and 5 zeros before 17 digits.
constexpr std::size_t maxNumber = 32;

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

// A finite number from its value: the shortest digits come from the
// exponent form; fixed notation would print every digit of a large
// number's exact value.
char* writeDouble(char* p, double f) {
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

Error appendDouble(std::string& out, double f) {
  if (!std::isfinite(f)) return refusedNumber(f);
  char buf[maxNumber];
  out.append(buf, static_cast<std::size_t>(writeDouble(buf, f) - buf));
  return {};
}

// A finite number written from its own text, which is much cheaper than
// finding the shortest digits of its value. A decimal of at most 15
// significant digits is the shortest form of the double nearest to it
// (doubles hold 15 decimal digits exactly), so the text's digits serve when
// f is that nearest double. It is when one exactly rounded multiplication or
// division of two exact doubles gives f. Returns null when this cannot
// tell.
char* writeNumberText(char* p, double f, std::string_view text) {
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

// An integer a double holds exactly is its own shortest form.
bool isExactInDouble(std::int64_t n) { return n > -(std::int64_t{1} << 53) && n < (std::int64_t{1} << 53); }

// Writes a JSON text again while the parser reads it, in one pass. Objects
// whose members come in order, each name once, are written as they come;
// the others are put in order when they close, by moving their members'
// finished texts.
class Rewriter : public parserHandler {
 public:

  // The working memory of one rewrite, kept by each thread from one text to
  // the next.
  struct Scratch {
    struct Container {
      bool object;
      bool ordered;             // names strictly ascending so far
      std::size_t firstMember;  // index into members
      std::size_t count;
    };
    struct Member {
      // The name: in the text itself when it came whole from there, else
      // at nameAt in names (which may move as it grows).
      const char* nameInText;
      std::size_t nameAt, nameSize;
      std::size_t begin, end;  // of `"name":value` in the output
    };
    std::vector<Container> open;
    std::vector<Member> members;
    std::string names;   // the open objects' member names that were decoded
    std::string pieces;  // a string, name or number arriving in pieces
    std::string moved;   // an object's members while they are put in order
    std::vector<std::size_t> order;

    void clear() {
      open.clear();
      members.clear();
      names.clear();
      pieces.clear();
    }
    // What a rare large text needed is not kept for every later one.
    void trim() {
      constexpr std::size_t keep = 64 * 1024;
      if (moved.capacity() > keep) std::string().swap(moved);
      if (members.capacity() * sizeof(Member) > keep) std::vector<Member>().swap(members);
      if (open.capacity() * sizeof(Container) > keep) std::vector<Container>().swap(open);
      if (order.capacity() * sizeof(std::size_t) > keep) std::vector<std::size_t>().swap(order);
      if (names.capacity() > keep) std::string().swap(names);
      if (pieces.capacity() > keep) std::string().swap(pieces);
    }
  };

  Rewriter(Sink& out, Scratch& scratch, std::string_view text) : out_(out), s_(scratch), text_(text) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }

  bool on_array_begin(boost::system::error_code&) {
    beforeValue();
    s_.open.push_back({false, true, s_.members.size(), 0});
    out_.put('[');
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code&) {
    s_.open.pop_back();
    out_.put(']');
    return true;
  }

  bool on_object_begin(boost::system::error_code&) {
    beforeValue();
    s_.open.push_back({true, true, s_.members.size(), 0});
    out_.put('{');
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code&) {
    const Scratch::Container c = s_.open.back();
    s_.open.pop_back();
    if (c.count > 0) {
      s_.members.back().end = out_.size();
      if (!c.ordered) putInOrder(c);
      // The names decoded for this object are the last in names.
      for (std::size_t i = c.firstMember; i < s_.members.size(); ++i) {
        if (s_.members[i].nameInText == nullptr) {
          s_.names.resize(s_.members[i].nameAt);
          break;
        }
      }
      s_.members.resize(c.firstMember);
    }
    out_.put('}');
    return true;
  }

  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    s_.pieces.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    const std::string_view name = whole(s);
    Scratch::Container& c = s_.open.back();
    if (c.count > 0) {
      Scratch::Member& last = s_.members.back();
      last.end = out_.size();
      out_.put(',');
      if (c.ordered && !nameBefore(nameOf(last), name)) c.ordered = false;
    }
    ++c.count;
    // A name without escapes is passed as a view of the text, which lives
    // as long as the rewrite.
    const std::less<const char*> less;
    if (!less(name.data(), text_.data()) && less(name.data(), text_.data() + text_.size())) {
      s_.members.push_back({name.data(), 0, name.size(), out_.size(), 0});
    } else {
      s_.members.push_back({nullptr, s_.names.size(), name.size(), out_.size(), 0});
      s_.names.append(name);
    }
    writeString(out_, name);
    out_.put(':');
    s_.pieces.clear();
    return true;
  }

  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    s_.pieces.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    beforeValue();
    writeString(out_, whole(s));
    s_.pieces.clear();
    return true;
  }

  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    s_.pieces.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t n, boost::json::string_view, boost::system::error_code& ec) {
    s_.pieces.clear();
    if (!isExactInDouble(n)) return number(static_cast<double>(n), {}, ec);
    beforeValue();
    char* p = out_.room(maxNumber);
    out_.wrote(std::to_chars(p, p + maxNumber, n).ptr);
    return true;
  }
  bool on_uint64(std::uint64_t n, boost::json::string_view, boost::system::error_code& ec) {
    s_.pieces.clear();
    return number(static_cast<double>(n), {}, ec);
  }
  bool on_double(double f, boost::json::string_view s, boost::system::error_code& ec) {
    const bool ok = number(f, whole(s), ec);
    s_.pieces.clear();
    return ok;
  }

  bool on_bool(bool b, boost::system::error_code&) {
    beforeValue();
    out_.put(b ? std::string_view("true") : std::string_view("false"));
    return true;
  }
  bool on_null(boost::system::error_code&) {
    beforeValue();
    out_.put("null");
    return true;
  }

  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

 private:
  std::string_view nameOf(const Scratch::Member& m) const {
    return {m.nameInText != nullptr ? m.nameInText : s_.names.data() + m.nameAt, m.nameSize};
  }

  // Byte-wise order; most names differ in their first byte.
  static bool nameBefore(std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  }

  std::string_view whole(boost::json::string_view last) {
    if (s_.pieces.empty()) return {last.data(), last.size()};
    s_.pieces.append(last.data(), last.size());
    return s_.pieces;
  }

  void beforeValue() {
    if (s_.open.empty()) return;
    Scratch::Container& c = s_.open.back();
    if (!c.object && c.count++ > 0) out_.put(',');
  }

  bool number(double f, std::string_view text, boost::system::error_code& ec) {
    if (!std::isfinite(f)) {
      // Stops the parser; the value's own path reports it as AppendJSON does.
      ec = boost::json::error::exception;
      return false;
    }
    beforeValue();
    char* p = out_.room(maxNumber);
    char* end = text.empty() ? nullptr : writeNumberText(p, f, text);
    out_.wrote(end != nullptr ? end : writeDouble(p, f));
    return true;
  }

  // Sorts the members of the object c that has just closed by name, keeps
  // the last of each name, and writes them again in that order.
  void putInOrder(const Scratch::Container& c) {
    const std::span<const Scratch::Member> members(s_.members.data() + c.firstMember, c.count);
    const std::size_t from = members.front().begin;
    s_.moved.assign(out_.data() + from, out_.size() - from);
    s_.order.resize(c.count);
    for (std::size_t i = 0; i < c.count; ++i) s_.order[i] = i;
    const auto name = [&](std::size_t i) { return nameOf(members[i]); };
    const auto before = [&](std::size_t a, std::size_t b) { return nameBefore(name(a), name(b)); };
    if (c.count <= 16) {
      // Most objects are small: an insertion sort, stable and without the
      // buffer that stable_sort takes.
      for (std::size_t i = 1; i < c.count; ++i) {
        const std::size_t v = s_.order[i];
        std::size_t j = i;
        for (; j > 0 && before(v, s_.order[j - 1]); --j) s_.order[j] = s_.order[j - 1];
        s_.order[j] = v;
      }
    } else {
      std::stable_sort(s_.order.begin(), s_.order.end(), before);
    }
    out_.truncate(from);
    char* p = out_.room(s_.moved.size());  // members only leave, so it fits
    for (std::size_t k = 0; k < c.count; ++k) {
      // Of members with one name, the stable sort leaves the last one last.
      if (k + 1 < c.count && !before(s_.order[k], s_.order[k + 1])) continue;
      if (p != out_.data() + from) *p++ = ',';
      const Scratch::Member& m = members[s_.order[k]];
      std::memcpy(p, s_.moved.data() + (m.begin - from), m.end - m.begin);
      p += m.end - m.begin;
    }
    out_.wrote(p);
  }

  Sink& out_;
  Scratch& s_;
  const std::string_view text_;
};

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
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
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

Error AppendJSONText(std::string& out, std::string_view text) {
  thread_local Rewriter::Scratch scratch;
  scratch.clear();
  const std::size_t start = out.size();
  boost::json::parse_options opts;
  opts.max_depth = MaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  bool done = false;
  {
    // The text is about the size of what is written.
    Sink sink(out, text.size() + 16);
    boost::json::basic_parser<Rewriter> p(opts, sink, scratch, text);
    const std::size_t used = p.write_some(false, text.data(), text.size(), ec);
    // The parser stops after one value; only white space may follow it.
    done = !ec && p.done() && text.find_first_not_of(" \t\n\r", used) == std::string_view::npos;
  }
  scratch.trim();
  if (done) return {};
  // A text that is not JSON, or a number the writer refuses: the value's
  // own path finds the same failure as Parse and AppendJSON would.
  out.resize(start);
  auto v = Parse(text);
  if (!v) return v.error();
  return AppendJSON(out, *v);
}

Result<std::string> Marshal(const boost::json::value& v) {
  std::string out;
  if (Error err = AppendJSON(out, v)) return err;
  return out;
}

}  // namespace qf::util::encoding::json
