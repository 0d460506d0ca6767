#pragma once
// The conversion family: any value to a requested type. Text is parsed
// (integers with an optional sign and a 0x or leading-0 prefix, booleans,
// decimal floats with inf/infinity/nan), numbers are converted between
// widths with two's-complement truncation, lists and maps element by
// element. Only the basic types themselves are accepted as sources and
// targets: a named type is a type of its own and fails.
//
// Each member first takes one pointer level away (Indirect); an absent
// value, or an empty pointer, gives the zero value without error.
#include <complex>
#include <cstdint>
#include <string>
#include <string_view>

#include "lib/util/reflect/error.hpp"
#include "lib/util/reflect/indirect.hpp"
#include "lib/util/reflect/type.hpp"

namespace qf::util::reflect {

// Converts to any type; the result holds exactly `target`. An interface
// target takes the value as it is.
Result<Value> ConvertToType(const Value& value, const Type& target);

// bool, int (reflect::Int) and text only; a text that is not a boolean
// fails with the parser's own NumError.
Result<bool> ConvertToBool(const Value& value);
Result<Int> ConvertToInt(const Value& value);
Result<std::int8_t> ConvertToInt8(const Value& value);
Result<std::int16_t> ConvertToInt16(const Value& value);
Result<std::int32_t> ConvertToInt32(const Value& value);
Result<std::int64_t> ConvertToInt64(const Value& value);
Result<Uint> ConvertToUint(const Value& value);
Result<std::uint8_t> ConvertToUint8(const Value& value);
Result<std::uint16_t> ConvertToUint16(const Value& value);
Result<std::uint32_t> ConvertToUint32(const Value& value);
Result<std::uint64_t> ConvertToUint64(const Value& value);
Result<float> ConvertToFloat32(const Value& value);
Result<double> ConvertToFloat64(const Value& value);
Result<std::complex<float>> ConvertToComplex64(const Value& value);
Result<std::complex<double>> ConvertToComplex128(const Value& value);
// Integers in decimal (unsigned ones as unsigned), floats in the shortest
// text that reads back to the same value, without exponent; NaN, +Inf, -Inf.
Result<std::string> ConvertToString(const Value& value);

// The parsers behind the text rows; they fail with a NumError whose Err is
// ErrSyntax or ErrRange. base: 0 (by prefix: 0x/0X hexadecimal, leading 0
// octal, else decimal) or 10. bits: the width the value must fit.
Result<std::int64_t> ParseInt(std::string_view s, int base, int bits);
Result<std::uint64_t> ParseUint(std::string_view s, int base, int bits);
// Parsed at single precision when bits is 32.
Result<double> ParseFloat(std::string_view s, int bits);
Result<bool> ParseBool(std::string_view s);

}  // namespace qf::util::reflect
