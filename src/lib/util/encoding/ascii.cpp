/*
 * Builds case-folded copies byte by byte with the header's char overloads, and compares two texts
 * without copying; std::equal gets both ends, so texts of different length are unequal.
 */
#include "lib/util/encoding/ascii.hpp"

#include <algorithm>

namespace qf::util::encoding {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}

std::string UpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = UpperASCII(c);
  return out;
}

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return LowerASCII(x) == LowerASCII(y); });
}

}  // namespace qf::util::encoding
