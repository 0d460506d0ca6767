#include "lib/util/encoding/quote.hpp"

#include <cstring>

#include "lib/util/encoding/ascii.hpp"
#include "lib/util/encoding/hex.hpp"
#include "lib/util/encoding/utf8.hpp"

namespace qf::util::encoding {

namespace {

void appendHex(std::string& out, unsigned char c) {
  out += "\\x";
  AppendHexByte(out, c);
}

// Escapes control bytes and invalid UTF-8; with `quoted`, also the quote
// and the backslash, so that the text reads back unambiguously.
void appendEscaped(std::string& out, std::string_view s, bool quoted) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SeqLen(s, i);
      if (n == 0) {
        appendHex(out, c);
        ++i;
      } else {
        out.append(s.substr(i, n));
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"': out += quoted ? "\\\"" : "\""; break;
      case '\\': out += quoted ? "\\\\" : "\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          appendHex(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

// The first `max` bytes of `s`, moved back to the start of a valid UTF-8
// sequence that would be split there.
std::string_view head(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  std::size_t end = max;
  // A sequence has at most four bytes, so one that crosses the cut starts one to three bytes
  // before it. With max 256 and a three-byte sequence at 255, n is 3 and back is 1, so the cut
  // moves to 255.
  for (std::size_t back = 1; back < 4 && back <= end; ++back) {
    const std::size_t start = end - back;
    if ((static_cast<unsigned char>(s[start]) & 0xC0) != 0x80) {
      const std::size_t n = utf8SeqLen(s, start);
      // Measured in the whole of s, not the cut part; an invalid sequence gives 0 and leaves the
      // cut alone.
      if (n > back) end = start;
      break;
    }
  }
  return s.substr(0, end);
}

void appendLength(std::string& out, std::string_view s, std::size_t shown) {
  if (shown < s.size()) out += "... (" + std::to_string(s.size()) + " bytes)";
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::string QuoteCut(std::string_view s, std::size_t max) {
  const std::string_view shown = head(s, max);
  std::string out = Quote(shown);
  appendLength(out, s, shown.size());
  return out;
}

std::string EscapeCut(std::string_view s, std::size_t max) {
  const std::string_view shown = head(s, max);
  std::string out;
  appendEscaped(out, shown, false);
  appendLength(out, s, shown.size());
  return out;
}

std::string SystemReason(int err) {
  std::string why = std::strerror(err);
  if (!why.empty()) why[0] = LowerASCII(why[0]);
  return why;
}

}  // namespace qf::util::encoding
