#pragma once
// ASCII letter case, the one case fold for names that a protocol or a file
// format defines in ASCII (HTTP tokens, Redis commands, gRPC metadata keys,
// configuration keys, variable names). Only A-Z and a-z change: every other
// byte, a UTF-8 sequence's included, stays as it is, whatever the process
// locale (the <cctype> functions depend on it).
#include <string>
#include <string_view>

namespace qf::util::encoding {

constexpr char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char UpperASCII(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
std::string LowerASCII(std::string_view s);
std::string UpperASCII(std::string_view s);

// Whether a and b are equal once their ASCII letters are folded.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace qf::util::encoding
