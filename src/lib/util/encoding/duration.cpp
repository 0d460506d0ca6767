/*
 * Reads an optional sign, then number-and-unit pairs until the text runs out, adding each to an
 * unsigned nanosecond total. "-1.5h" gives whole 1, frac 5 and scale 10, so 3600000000000 plus
 * 1800000000000, and the sign comes last: -5400000000000. Units may repeat and come in any order,
 * since each pair is simply added.
 */
#include "lib/util/encoding/duration.hpp"

#include <limits>
#include <string>

namespace qf::util::encoding {

Result<std::int64_t> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Errorf("time: invalid duration \"{}\"", orig); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the one number allowed without a unit; "00" goes on to the loop
  // and fails there.
  if (s == "0") return std::int64_t{0};
  if (s.empty()) return invalid();
  // Sum in unsigned arithmetic so that -9223372036854775808ns is representable.
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s.front() == '.' || (s.front() >= '0' && s.front() <= '9'))) return invalid();
    std::uint64_t whole = 0;
    bool any = false;
    bool overflow = false;
    while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
      const unsigned d = static_cast<unsigned>(s.front() - '0');
      // Tested before multiplying, since whole * 10 + d would wrap silently. The remaining digits
      // are still consumed, and the text is refused after the loop.
      if (whole > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
      else whole = whole * 10 + d;
      any = true;
      s.remove_prefix(1);
    }
    if (overflow) return invalid();
    // Fraction digits beyond what a nanosecond can show are dropped.
    std::uint64_t frac = 0;
    std::uint64_t scale = 1;
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      while (!s.empty() && s.front() >= '0' && s.front() <= '9') {
        // At most 18 fraction digits are kept, so frac and scale both fit in 64 bits.
        if (scale < 1000000000000000000ULL) {
          frac = frac * 10 + static_cast<unsigned>(s.front() - '0');
          scale *= 10;
        }
        any = true;
        s.remove_prefix(1);
      }
    }
    if (!any) return invalid();
    std::size_t u = 0;
    while (u < s.size() && !(s[u] == '.' || (s[u] >= '0' && s[u] <= '9'))) ++u;
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    std::uint64_t mult = 0;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1000000;
    else if (unit == "s") mult = 1000000000ULL;
    else if (unit == "m") mult = 60ULL * 1000000000ULL;
    else if (unit == "h") mult = 3600ULL * 1000000000ULL;
    else if (unit.empty()) return Errorf("time: missing unit in duration \"{}\"", orig);
    else return Errorf("time: unknown unit \"{}\" in duration \"{}\"", std::string(unit), orig);
    // Keeps whole * mult within limit. The fraction then adds at most one unit, so v cannot wrap
    // before it is compared with limit.
    if (whole > limit / mult) return invalid();
    std::uint64_t v = whole * mult;
    if (frac > 0) {
      // frac/scale of one unit, computed without overflow: mult <= 3.6e12 and
      // frac < scale <= 1e18, so split the multiplication.
      const long double part = static_cast<long double>(frac) * static_cast<long double>(mult) /
                               static_cast<long double>(scale);
      v += static_cast<std::uint64_t>(part);
    }
    if (v > limit || total > limit - v) return invalid();
    total += v;
  }
  // Unsigned negation also works for a total of 2^63, which has no positive int64 counterpart: it
  // becomes the lowest int64 value.
  if (neg) return static_cast<std::int64_t>(0 - total);
  return static_cast<std::int64_t>(total);
}

}  // namespace qf::util::encoding
