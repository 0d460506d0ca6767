/*
 * Parses options through a table that maps each name to a setter or to a bool. ParseFlags splits
 * an argument into name and value and hands the value to the setter, which checks it and writes it
 * to the caller's variable. The first error stops the walk, and values stored before it stay
 * stored. Setters hold references, so the variables must outlive the table.
 */
#include "bench/loadgen/flags.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

#include "lib/util/encoding/quote.hpp"

namespace qf::bench::loadgen {

using util::encoding::Quote;

namespace {

// Accepts a value only if the number spans the whole text, so "12x", an empty text and an
// overflowing number all fail. The target keeps its old value on any error.
template <class Int>
Error parseInt(const std::string& name, const std::string& v, Int& out, Int min) {
  Int x{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || p != v.data() + v.size()) return Errorf("invalid value {} for -{}", Quote(v), name);
  if (x < min) return Errorf("-{} must be at least {}", name, min);
  out = x;
  return {};
}

}  // namespace

// Splits the text where the digits and dots end and multiplies the number by its unit in
// nanoseconds: "250ms" gives 250 * 1e6, and "1.5" without a unit gives 1.5 * 1e9.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& s) {
  static const std::pair<std::string_view, double> units[] = {{"ns", 1},  {"us", 1e3}, {"ms", 1e6},
                                                              {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  std::size_t end = 0;
  while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
  // Catches an empty text, a lone unit and a leading sign, none of which start with a digit or
  // dot.
  if (end == 0) return Errorf("invalid duration {}", Quote(s));
  double x = 0;
  // stod throws on a lone "." and on a number out of range; both end as the same error.
  try {
    std::size_t used = 0;
    x = std::stod(s.substr(0, end), &used);
    if (used != end) return Errorf("invalid duration {}", Quote(s));  // "1.2.3s"
  } catch (...) {
    return Errorf("invalid duration {}", Quote(s));
  }
  const std::string_view unit = std::string_view(s).substr(end);
  // Zero stands for an unknown unit until the loop finds a match.
  double scale = unit.empty() ? 1e9 : 0;
  for (const auto& [name, f] : units)
    if (unit == name) scale = f;
  if (scale == 0) return Errorf("invalid duration {}", Quote(s));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(x * scale)));
}

Setter IntFlag(int& out, int min) {
  return [&out, min](const std::string& n, const std::string& v) { return parseInt(n, v, out, min); };
}

Setter Int64Flag(std::int64_t& out, std::int64_t min) {
  return [&out, min](const std::string& n, const std::string& v) { return parseInt(n, v, out, min); };
}

Setter DurationFlag(std::chrono::nanoseconds& out) {
  return [&out](const std::string& n, const std::string& v) -> Error {
    auto r = ParseDuration(v);
    if (!r) return r.error();
    if (r->count() < 0) return Errorf("-{} must not be negative", n);
    out = *r;
    return {};
  };
}

Setter TextFlag(std::string& out) {
  return [&out](const std::string&, const std::string& v) {
    out = v;
    return Error();
  };
}

Setter PortRangeFlag(int& low, int& high) {
  return [&low, &high](const std::string& n, const std::string& v) -> Error {
    auto dash = v.find('-');
    if (dash == std::string::npos) return Errorf("invalid value {} for -{}", Quote(v), n);
    if (auto e = parseInt(n, v.substr(0, dash), low, 1)) return e;
    // The low port just stored is the lower bound for the high one, so "9000-8000" fails with
    // "must be at least 9000".
    if (auto e = parseInt(n, v.substr(dash + 1), high, low)) return e;
    if (high > 65535) return Errorf("-{} ends above 65535", n);
    return {};
  };
}

Error ParseFlags(int argc, char** argv, const FlagTable& table, const std::string& usage) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return Errorf("unexpected argument {}", Quote(arg));
    arg.erase(0, arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    // Splits at the first equals sign, so a value may hold others. "-name=" counts as a given,
    // empty value.
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    if (arg == "h" || arg == "help") return Error::New(usage);
    // A boolean doesn't take the next argument: in "-storm false" the second word is rejected as
    // unexpected.
    if (auto f = table.flags.find(arg); f != table.flags.end()) {
      if (hasValue && value != "true" && value != "1" && value != "false" && value != "0")
        return Errorf("invalid value {} for -{}", Quote(value), arg);
      *f->second = !hasValue || value == "true" || value == "1";
      continue;
    }
    auto s = table.valued.find(arg);
    if (s == table.valued.end()) return Errorf("unknown option -{}\n{}", arg, usage);
    if (!hasValue) {
      if (i + 1 >= argc) return Errorf("option -{} needs a value", arg);
      // The next argument is taken even if it starts with a dash, so "-rate -5" reaches the setter
      // and fails on its bound. A repeated option overwrites the earlier value.
      value = argv[++i];
    }
    if (auto err = s->second(arg, value)) return err;
  }
  return {};
}

}  // namespace qf::bench::loadgen
