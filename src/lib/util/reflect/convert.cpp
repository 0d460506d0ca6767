/*
 * Turns a dynamically typed Value into a requested type, with the text parsers and number
 * formatting this needs. ConvertToType walks maps and slices recursively and hands basic targets
 * to the typed converters, whose results are wrapped back into a Value. Those converters strip one
 * pointer level, branch on the kind of the source, and either cast a number or send text to a
 * parser. Numeric sources are cut to the target width without an error, while text is
 * range-checked. Failures travel as error results, and conversion errors keep the type the caller
 * passed, before the pointer was removed.
 */
#include "lib/util/reflect/convert.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include "lib/util/encoding/ascii.hpp"

namespace qf::util::reflect {

namespace {

qf::Error numError(std::string_view func, std::string_view s, const qf::Error& why) {
  return qf::Error::Make<NumError>(std::string(func), std::string(s), why);
}

// Letters count as 10 to 15 whatever the base, and other characters give 99, so the single test `d
// >= base` in uintDigits rejects both foreign characters and digits too large for the base.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// The digits of an unsigned number, prefix included when base is 0;
// ErrSyntax or ErrRange on failure.
qf::Error uintDigits(std::string_view s, int base, int bits, std::uint64_t& out) {
  // A lone "0" is too short for either prefix and stays decimal. "010" is read as octal 8, "08"
  // fails because 8 is no octal digit, and "0x" leaves nothing behind the prefix and fails as
  // empty.
  if (base == 0) {
    base = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
      base = 16;
      s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
      base = 8;
      s.remove_prefix(1);
    }
  }
  if (s.empty()) return ErrSyntax;
  // Shifting a 64-bit value by 64 is undefined, so the full width takes its limit from
  // numeric_limits. For 8 bits the limit is 255.
  const std::uint64_t max = bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t n = 0;
  for (const char c : s) {
    const int d = digitValue(c);
    if (d >= base) return ErrSyntax;
    // Tests before multiplying, so n never wraps. With a limit of 255, "256" reaches n = 25 and d
    // = 6, and 25 > (255 - 6) / 10 = 24 gives ErrRange; for "255" the bound is 25 and the digit is
    // accepted. The scan stops here, so a bad character further on is not noticed.
    if (n > (max - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base)) return ErrRange;
    n = n * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  out = n;
  return {};
}

// Whether s is a decimal float: digits with an optional point (at least one
// digit), then an optional exponent. `order` estimates the decimal
// magnitude (positive for values of 1 and above), to tell overflow from
// underflow.
bool decimalFloat(std::string_view s, long long& order) {
  std::size_t i = 0;
  long long intDigits = 0, leadingZeros = 0, digits = 0;
  bool seenNonZero = false, point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '.' && !point) {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    ++digits;
    if (!point) ++intDigits;
    if (c != '0') seenNonZero = true;
    // Zeros before the first nonzero digit count on both sides of the point, which lets order drop
    // below zero: "0.001" has one integer digit and three leading zeros, giving -2, while "123"
    // gives 3.
    if (!seenNonZero) ++leadingZeros;
  }
  if (digits == 0) return false;
  long long exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    if (i == s.size()) return false;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Stops accumulating once exp reaches 100000000, so a very long exponent cannot overflow.
      // The loop still consumes the remaining digits, because the final test requires the whole
      // text to be used.
      if (exp < 100000000) exp = exp * 10 + (s[i] - '0');
    }
    if (neg) exp = -exp;
  }
  order = intDigits - leadingZeros + exp;
  return i == s.size();
}

// F sets the precision of the parse, so a float is rounded once from the text and then widened to
// double without loss. Errors quote the text as given, sign included.
template <class F>
Result<double> parseFloatAs(std::string_view s) {
  const qf::Error syntax = numError("ParseFloat", s, ErrSyntax);
  std::string_view body = s;
  bool neg = false;
  // The sign is taken off here because from_chars does not accept a leading plus. It is applied
  // again at the end, so "-0" keeps its negative zero.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (encoding::EqualFoldASCII(body, "inf") || encoding::EqualFoldASCII(body, "infinity")) {
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (encoding::EqualFoldASCII(body, "nan")) {
    if (body.size() != s.size()) return syntax;  // NaN takes no sign
    return std::numeric_limits<double>::quiet_NaN();
  }
  long long order = 0;
  // Checks the grammar before from_chars, which would otherwise accept a second sign, as in "+-1",
  // or forms such as "nan(x)".
  if (!decimalFloat(body, order)) return syntax;
  F f{};
  const auto r = std::from_chars(body.data(), body.data() + body.size(), f, std::chars_format::general);
  if (r.ptr != body.data() + body.size()) return syntax;
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars reports overflow and underflow with the same code and leaves f unchanged, so
    // order decides. "1e400" has order 401 and is a range error; "1e-400" has order -399 and
    // becomes zero.
    if (order > 0) return numError("ParseFloat", s, ErrRange);
    f = 0;  // below the smallest subnormal: zero, like any rounding
  } else if (r.ec != std::errc()) {
    return syntax;
  }
  return static_cast<double>(neg ? -f : f);
}

// A missing or non-basic type yields Invalid, so it matches none of the kind tests in the
// converters and ends in their error branch.
Kind basicKind(const Value& v) { return v.Type() && v.Type()->IsBasic() ? v.Type()->Kind() : Kind::Invalid; }

// The signed and unsigned tests are ranges, so they depend on the declaration order of Kind: the
// signed kinds must lie together from Int to Int64, and the unsigned ones from Uint to Uintptr.
bool isSigned(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
bool isUnsigned(Kind k) { return k >= Kind::Uint && k <= Kind::Uintptr; }
bool isFloat(Kind k) { return k == Kind::Float32 || k == Kind::Float64; }
bool isComplex(Kind k) { return k == Kind::Complex64 || k == Kind::Complex128; }

qf::Error cannotConvert(const Value& passed, Kind to) {
  return NewErrCanNotConvertType(passed, passed.Type(), &BasicType(to));
}

// Takes two values because the error shows the text that failed to parse but names the type of the
// value originally passed, which may be a pointer to that text.
qf::Error cannotParse(const Value& text, const Value& passed, Kind to, const qf::Error& why) {
  return NewErrCanNotConvertType(text, passed.Type(), &BasicType(to), why.Message());
}

// Truncation toward zero; outside 64 bits (NaN and the infinities too) the
// result is the lowest int64 cut to T, as the hardware conversion gives.
template <class T>
T truncateFloat(double f) {
  const double t = std::trunc(f);
  // The bounds come before the cast because converting an out-of-range float to an integer is
  // undefined. Going through int64 gives wraparound for narrow types: 300.7 becomes 300 and then
  // 44 as uint8, and -1.5 becomes 255. NaN fails both comparisons and reaches the last return.
  if (t >= -0x1p63 && t < 0x1p63) return static_cast<T>(static_cast<std::int64_t>(t));
  if (t >= 0x1p63 && t < 0x1p64) return static_cast<T>(static_cast<std::uint64_t>(t));
  // The low bits of this value are zero, so a 32-bit or narrower T gets 0, while uint64 gets 2^63.
  return static_cast<T>(std::numeric_limits<std::int64_t>::min());
}

// T fixes the width and `target` only labels errors, so the two must agree. The int 300 converted
// to int8 gives 44 without an error, but the text "300" fails with ErrRange.
template <class T>
Result<T> toInteger(const Value& value, Kind target) {
  const Value r = Indirect(value);
  if (!r.IsValid()) return T{0};
  const Kind k = basicKind(r);
  if (k == Kind::Bool) return static_cast<T>(r.Bool() ? 1 : 0);
  if (isSigned(k)) return static_cast<T>(r.Int());
  if (isUnsigned(k)) return static_cast<T>(r.Uint());
  if (isFloat(k)) return truncateFloat<T>(r.Float());
  // The imaginary part is dropped without an error.
  if (isComplex(k)) return truncateFloat<T>(r.Complex().real());
  if (k != Kind::String) return cannotConvert(value, target);
  const std::string& s = r.Text();
  // Empty text counts as zero here; the parsers themselves would report ErrSyntax.
  if (s.empty()) return T{0};
  constexpr int bits = static_cast<int>(sizeof(T) * 8);
  if constexpr (std::is_signed_v<T>) {
    // Base 0 lets the prefix choose, so "0x1F" gives 31 and "010" gives 8.
    auto n = ParseInt(s, 0, bits);
    if (!n) return cannotParse(r, value, target, n.error());
    return static_cast<T>(*n);
  } else {
    auto n = ParseUint(s, 0, bits);
    if (!n) return cannotParse(r, value, target, n.error());
    return static_cast<T>(*n);
  }
}

template <class F>
Result<F> toFloat(const Value& value, Kind target) {
  const Value r = Indirect(value);
  if (!r.IsValid()) return F{0};
  const Kind k = basicKind(r);
  if (k == Kind::Bool) return static_cast<F>(r.Bool() ? 1 : 0);
  // Each integer is rounded once, straight to F.
  if (isSigned(k)) return static_cast<F>(r.Int());
  if (isUnsigned(k)) return static_cast<F>(r.Uint());
  if (isFloat(k)) return static_cast<F>(r.Float());
  if (isComplex(k)) return static_cast<F>(r.Complex().real());
  if (k != Kind::String) return cannotConvert(value, target);
  const std::string& s = r.Text();
  if (s.empty()) return F{0};
  // The width goes to the parser so that text for a float is rounded straight to float. Parsing as
  // double and narrowing afterwards could round twice.
  auto f = ParseFloat(s, std::is_same_v<F, float> ? 32 : 64);
  if (!f) return cannotParse(r, value, target, f.error());
  return static_cast<F>(*f);
}

template <class F>
Result<std::complex<F>> toComplex(const Value& value, Kind target) {
  const Value r = Indirect(value);
  if (!r.IsValid()) return std::complex<F>{};
  const Kind k = basicKind(r);
  if (isComplex(k)) {
    const auto c = r.Complex();
    return std::complex<F>(static_cast<F>(c.real()), static_cast<F>(c.imag()));
  }
  // Everything else is the real part, converted and parsed as for floats;
  // the error then names the complex target.
  const Kind as = std::is_same_v<F, float> ? Kind::Float32 : Kind::Float64;
  // Unsupported kinds are refused before toFloat is called, since its error would name the float
  // kind instead of the complex target.
  if (k != Kind::Bool && !isSigned(k) && !isUnsigned(k) && !isFloat(k) && k != Kind::String) {
    return cannotConvert(value, target);
  }
  // Parsed here rather than in toFloat for the same reason. Empty text skips this branch and
  // becomes zero through toFloat.
  if (k == Kind::String && !r.Text().empty()) {
    auto f = ParseFloat(r.Text(), as == Kind::Float32 ? 32 : 64);
    if (!f) return cannotParse(r, value, target, f.error());
    return std::complex<F>(static_cast<F>(*f), 0);
  }
  auto re = toFloat<F>(r, as);
  if (!re) return re.error();
  return std::complex<F>(*re, 0);
}

// Instantiated per width because the shortest digits depend on it: 0.1 held as float prints "0.1",
// but widened to double first it would print a longer tail of digits.
template <class F>
std::string formatFloat(F f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation of the smallest double needs some 330 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  // to_chars writes no terminator, so the end of the text comes from r.ptr.
  return std::string(buf, r.ptr);
}

// Result<bool> cannot tell an Error from a bool by conversion alone.
Result<bool> boolError(qf::Error err) { return Result<bool>(boost::system::in_place_error, std::move(err)); }

// Brings the differently typed converter results to one return type, passing an error through
// unchanged.
template <class T>
Result<Value> held(Result<T> r) {
  if (!r) return r.error();
  return Value(std::move(*r));
}

}  // namespace

// No sign is accepted, so "+5" is a syntax error.
Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits) {
  std::uint64_t n = 0;
  if (qf::Error why = uintDigits(s, base, bits, n)) return numError("ParseUint", s, why);
  return n;
}

Result<std::int64_t> ParseInt(std::string_view s, int base, int bits) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  std::uint64_t n = 0;
  // The magnitude is read against the full unsigned width first, and the signed limit is applied
  // afterwards. The error carries s, not the stripped digits.
  if (qf::Error why = uintDigits(digits, base, bits, n)) return numError("ParseInt", s, why);
  // The shift requires bits to be from 1 to 64. For 8 bits the cutoff is 128: "-128" passes
  // because a negative magnitude may equal it, while "128" is out of range.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if ((!neg && n >= cutoff) || (neg && n > cutoff)) return numError("ParseInt", s, ErrRange);
  // Negating as unsigned avoids signed overflow for the lowest int64, whose magnitude has no
  // positive signed counterpart.
  return static_cast<std::int64_t>(neg ? 0 - n : n);
}

Result<double> ParseFloat(std::string_view s, int bits) {
  // A width other than 32 is parsed as double.
  return bits == 32 ? parseFloatAs<float>(s) : parseFloatAs<double>(s);
}

// Only these exact spellings match; mixed case such as "tRUE" or surrounding spaces fail.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return boolError(numError("ParseBool", s, ErrSyntax));
}

Result<bool> ConvertToBool(const Value& value) {
  const Value r = Indirect(value);
  if (!r.IsValid()) return false;
  // Narrower than the numeric converters: of the numbers only Int is accepted, so an Int64 or a
  // float source fails.
  switch (basicKind(r)) {
    case Kind::Bool: return r.Bool();
    case Kind::Int: return r.Int() != 0;
    case Kind::String: return r.Text().empty() ? Result<bool>(false) : ParseBool(r.Text());
    default: return boolError(cannotConvert(value, Kind::Bool));
  }
}

Result<Int> ConvertToInt(const Value& value) { return toInteger<Int>(value, Kind::Int); }
Result<std::int8_t> ConvertToInt8(const Value& value) { return toInteger<std::int8_t>(value, Kind::Int8); }
Result<std::int16_t> ConvertToInt16(const Value& value) { return toInteger<std::int16_t>(value, Kind::Int16); }
Result<std::int32_t> ConvertToInt32(const Value& value) { return toInteger<std::int32_t>(value, Kind::Int32); }
Result<std::int64_t> ConvertToInt64(const Value& value) { return toInteger<std::int64_t>(value, Kind::Int64); }
Result<Uint> ConvertToUint(const Value& value) { return toInteger<Uint>(value, Kind::Uint); }
Result<std::uint8_t> ConvertToUint8(const Value& value) { return toInteger<std::uint8_t>(value, Kind::Uint8); }
Result<std::uint16_t> ConvertToUint16(const Value& value) { return toInteger<std::uint16_t>(value, Kind::Uint16); }
Result<std::uint32_t> ConvertToUint32(const Value& value) { return toInteger<std::uint32_t>(value, Kind::Uint32); }
Result<std::uint64_t> ConvertToUint64(const Value& value) { return toInteger<std::uint64_t>(value, Kind::Uint64); }
Result<float> ConvertToFloat32(const Value& value) { return toFloat<float>(value, Kind::Float32); }
Result<double> ConvertToFloat64(const Value& value) { return toFloat<double>(value, Kind::Float64); }
Result<std::complex<float>> ConvertToComplex64(const Value& value) {
  return toComplex<float>(value, Kind::Complex64);
}
Result<std::complex<double>> ConvertToComplex128(const Value& value) {
  return toComplex<double>(value, Kind::Complex128);
}

Result<std::string> ConvertToString(const Value& value) {
  const Value r = Indirect(value);
  if (!r.IsValid()) return std::string();
  const Kind k = basicKind(r);
  if (k == Kind::Bool) return std::string(r.Bool() ? "true" : "false");
  if (isSigned(k)) return std::to_string(r.Int());
  if (isUnsigned(k)) return std::to_string(r.Uint());
  // Narrowed back to float so that formatFloat picks the shortest digits for single precision.
  if (k == Kind::Float32) return formatFloat(static_cast<float>(r.Float()));
  if (k == Kind::Float64) return formatFloat(r.Float());
  // Only the real part of a complex number appears in the text.
  if (k == Kind::Complex64) return formatFloat(static_cast<float>(r.Complex().real()));
  if (k == Kind::Complex128) return formatFloat(r.Complex().real());
  if (k == Kind::String) return r.Text();
  return cannotConvert(value, Kind::String);
}

// Map and slice sources are tested as passed, without Indirect; the pointer level is removed only
// inside the converters for basic targets.
Result<Value> ConvertToType(const Value& value, const Type& target) {
  if (target.Kind() == Kind::Interface) return value;
  if (value.Kind() == Kind::Map && target.Kind() == Kind::Map) {
    Value out = Value::Zero(target);
    qf::Error failure;
    value.MapForEach([&](const Value& k, const Value& e) {
      // The callback has no way to end the iteration, so after the first failure the remaining
      // entries are skipped and that first error is returned.
      if (failure) return;
      auto key = ConvertToType(k, *target.Key());
      if (!key) {
        failure = key.error();
        return;
      }
      auto elem = ConvertToType(e, *target.Elem());
      if (!elem) {
        failure = elem.error();
        return;
      }
      // Through a slot of the element type, so that an interface element
      // stores the value itself.
      const Value slot = Value::Zero(*target.Elem());
      AssignValue(*target.Elem(), slot.Ptr(), *elem);
      target.MapSet(out.Ptr(), key->Ptr(), slot.Ptr());
    });
    if (failure) return failure;
    return out;
  }
  if (value.Kind() == Kind::Slice && target.Kind() == Kind::Slice) {
    const std::size_t n = value.Len();
    Value out = Value::Zero(target);
    // The length must be set before the loop, since ListIndex addresses elements that have to
    // exist already.
    target.ListResize(out.Ptr(), n, n);
    for (std::size_t i = 0; i < n; ++i) {
      auto elem = ConvertToType(value.Index(i), *target.Elem());
      // One failing element fails the whole list, and the partly filled result is discarded.
      if (!elem) return elem.error();
      AssignValue(*target.Elem(), target.ListIndex(out.Ptr(), i), *elem);
    }
    return out;
  }
  // Kind alone is not enough here: a named type can share the kind of a basic one, and it must
  // fall through to the error.
  if (target.IsBasic()) {
    switch (target.Kind()) {
      case Kind::Bool: return held(ConvertToBool(value));
      case Kind::Int: return held(ConvertToInt(value));
      case Kind::Int8: return held(ConvertToInt8(value));
      case Kind::Int16: return held(ConvertToInt16(value));
      case Kind::Int32: return held(ConvertToInt32(value));
      case Kind::Int64: return held(ConvertToInt64(value));
      case Kind::Uint: return held(ConvertToUint(value));
      case Kind::Uint8: return held(ConvertToUint8(value));
      case Kind::Uint16: return held(ConvertToUint16(value));
      case Kind::Uint32: return held(ConvertToUint32(value));
      case Kind::Uint64: return held(ConvertToUint64(value));
      case Kind::Float32: return held(ConvertToFloat32(value));
      case Kind::Float64: return held(ConvertToFloat64(value));
      case Kind::Complex64: return held(ConvertToComplex64(value));
      case Kind::Complex128: return held(ConvertToComplex128(value));
      case Kind::String: return held(ConvertToString(value));
      default: break;  // uintptr has no member
    }
  }
  // Reached by unmatched containers, by targets that are not basic, and by basic kinds without a
  // case above.
  return NewErrCanNotConvertType(value, value.Type(), &target);
}

}  // namespace qf::util::reflect
