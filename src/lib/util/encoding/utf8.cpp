/*
 * Checks UTF-8 one sequence at a time: utf8SeqLen gives the length of the sequence at i, or 0 if
 * it is invalid or runs past the end, and validUTF8 steps by that length. The index i must be
 * below s.size().
 */
#include "lib/util/encoding/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace qf::util::encoding {

std::size_t utf8SeqLen(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  std::size_t len;
  unsigned lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    // The narrowed ranges refuse overlong forms (after E0 and F0), surrogates (after ED) and
    // values above U+10FFFF (after F4).
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() - i < len) return 0;
  const auto c1 = static_cast<unsigned char>(s[i + 1]);
  if (c1 < lo || c1 > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return len;
}

bool validUTF8(std::string_view s) {
  // Text is mostly ASCII: sixteen bytes at a time while no high bit is set.
  std::size_t i = 0;
  for (std::uint64_t w[2]; i + 16 <= s.size(); i += 16) {
    std::memcpy(w, s.data() + i, 16);
    // Leaves i at the start of this block, which is a sequence boundary because all before it is
    // ASCII.
    if (((w[0] | w[1]) & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size()) {
    const std::size_t len = utf8SeqLen(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace qf::util::encoding
