#include "lib/util/encoding/base64.hpp"

#include <openssl/evp.h>

namespace qf::util::encoding {

namespace {

bool isBase64Char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

bool isBase64URLChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The six bits a URL-alphabet character stands for.
unsigned base64URLValue(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '-' ? 62 : 63;
}

// Whether the bits past the last whole byte are zero, as an encoder writes
// them: a text with two or three characters in its last group carries four
// or two such bits in its last character.
bool unusedBitsZero(std::string_view text) {
  const std::size_t rest = text.size() % 4;
  if (rest < 2) return true;
  const unsigned unused = rest == 2 ? 0x0fu : 0x03u;
  return (base64URLValue(static_cast<unsigned char>(text.back())) & unused) == 0;
}

}  // namespace

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t padding = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      ++padding;
    } else if (padding > 0 || !isBase64Char(c)) {
      return std::nullopt;
    }
  }
  if (padding > 2) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  if (!text.empty()) {
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (n < 0) return std::nullopt;
  }
  out.resize(out.size() - padding);
  return out;
}

std::optional<std::string> DecodeBase64URL(std::string_view text) {
  // One character past a group of four carries fewer than eight bits.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string standard;
  standard.reserve(text.size() + 3);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isBase64URLChar(c)) return std::nullopt;
    standard += c == '-' ? '+' : c == '_' ? '/' : ch;
  }
  if (!unusedBitsZero(text)) return std::nullopt;
  while (standard.size() % 4 != 0) standard += '=';
  return DecodeBase64(standard);
}

std::string EncodeBase64URL(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

}  // namespace qf::util::encoding
