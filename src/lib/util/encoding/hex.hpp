#pragma once
// Bytes as hexadecimal digits: the one table for every text that shows a
// byte that way (JSON's \u00XX, percent-encoding, session ids, escapes in
// log texts).
#include <string>

#include "lib/util/encoding/ascii.hpp"

namespace qf::util::encoding {

inline constexpr char HexDigits[] = "0123456789abcdef";

// The digit of the low four bits of `v`; upper case for percent-encoding.
constexpr char HexDigit(unsigned v, bool upper = false) {
  const char d = HexDigits[v & 0x0f];
  return upper ? UpperASCII(d) : d;
}

// Appends the two digits of `b`, the high one first.
inline void AppendHexByte(std::string& out, unsigned char b, bool upper = false) {
  out += HexDigit(b >> 4, upper);
  out += HexDigit(b, upper);
}

}  // namespace qf::util::encoding
