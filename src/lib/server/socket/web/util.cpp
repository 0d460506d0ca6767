/*
 * Turns raw handshake header values into tokens, extension maps, protocol lists and yes-or-no
 * answers. The list parsers work left to right on string views: skipSpace and nextToken hand back
 * the unread rest, and the parsers loop on it until it is empty or stops fitting the grammar.
 * Bytes are classified through one constant table. The overloads that take header fields pass the
 * first field of the name on to the string versions.
 */
#include "lib/server/socket/web/util.hpp"

#include <array>
#include <cstdint>

#include <boost/url/parse.hpp>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "lib/util/encoding/ascii.hpp"

namespace qf::server::socket::web {
namespace {

constexpr std::uint8_t kSpace = 1;
constexpr std::uint8_t kToken = 2;

// A token octet is printable ASCII outside the separators. Bytes from 128 up get no flag, so a
// UTF-8 sequence ends a token.
constexpr std::array<std::uint8_t, 256> makeOctetTypes() {
  std::array<std::uint8_t, 256> t{};
  constexpr std::string_view separators = " \t\"(),/:;<=>?@[]\\{}";
  for (int c = 0; c < 256; ++c) {
    std::uint8_t f = 0;
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') f |= kSpace;
    const bool ctl = c < 32 || c == 127;
    if (c < 128 && !ctl && separators.find(static_cast<char>(c)) == std::string_view::npos) f |= kToken;
    t[static_cast<std::size_t>(c)] = f;
  }
  return t;
}

constexpr std::array<std::uint8_t, 256> kOctetTypes = makeOctetTypes();

// The cast matters where char is signed: a byte such as 0xE9 would otherwise become a negative
// index.
bool isSpace(char c) { return (kOctetTypes[static_cast<std::uint8_t>(c)] & kSpace) != 0; }
bool isToken(char c) { return (kOctetTypes[static_cast<std::uint8_t>(c)] & kToken) != 0; }

std::string_view trimSpace(std::string_view s) {
  s = skipSpace(s);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The view points into h and lasts only as long as that field does. A missing field and an empty
// one look the same to the callers.
std::string_view firstValue(const http::fields& h, std::string_view name) {
  auto it = h.find(name);
  if (it == h.end()) return {};
  const auto v = it->value();
  return {v.data(), v.size()};
}

}  // namespace

std::string_view skipSpace(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isSpace(s[i])) ++i;
  return s.substr(i);
}

std::pair<std::string_view, std::string_view> nextToken(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && isToken(s[i])) ++i;
  return {s.substr(0, i), s.substr(i)};
}

std::pair<std::string, std::string_view> nextTokenOrQuoted(std::string_view s) {
  if (s.empty() || s[0] != '"') {
    auto [t, rest] = nextToken(s);
    return {std::string(t), rest};
  }
  std::string value;
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') return {std::move(value), s.substr(i + 1)};
    if (c == '\\') {
      if (++i == s.size()) break;
      value.push_back(s[i]);
      continue;
    }
    value.push_back(c);
  }
  return {std::string(), std::string_view()};
}

// For "keep-alive, Upgrade" and "upgrade", the first pass reads keep-alive and moves past the
// comma; the second matches with case folded. An empty element, as in "a,,b", ends the search
// before b.
bool tokenListContainsValue(std::string_view s, std::string_view value) {
  for (;;) {
    auto [t, rest] = nextToken(skipSpace(s));
    if (t.empty()) return false;
    rest = skipSpace(rest);
    if (!rest.empty() && rest[0] != ',') return false;
    if (util::encoding::EqualFoldASCII(t, value)) return true;
    if (rest.empty()) return false;
    s = rest.substr(1);
  }
}

bool tokenListContainsValue(const http::fields& h, std::string_view name, std::string_view value) {
  return tokenListContainsValue(firstValue(h, name), value);
}

// "permessage-deflate; client_max_window_bits=10, x" gives two maps: one with permessage-deflate
// under the empty key and 10 under client_max_window_bits, one with x under the empty key. An
// extension joins the result only after its last parameter, so an early return drops the one in
// progress and keeps those before it.
std::vector<Extension> parseExtensions(std::string_view s) {
  std::vector<Extension> result;
  for (;;) {
    auto [name, rest] = nextToken(skipSpace(s));
    if (name.empty()) return result;
    s = rest;
    Extension ext{{std::string(), std::string(name)}};
    for (;;) {
      s = skipSpace(s);
      if (s.empty() || s[0] != ';') break;
      auto [key, afterKey] = nextToken(skipSpace(s.substr(1)));
      if (key.empty()) return result;
      s = skipSpace(afterKey);
      std::string value;
      if (!s.empty() && s[0] == '=') {
        auto [v, afterValue] = nextTokenOrQuoted(skipSpace(s.substr(1)));
        value = std::move(v);
        s = skipSpace(afterValue);
      }
      if (!s.empty() && s[0] != ',' && s[0] != ';') return result;
      // A parameter given twice keeps its last value. The key is not empty here, so it cannot
      // overwrite the extension's name.
      ext[std::string(key)] = std::move(value);
    }
    if (!s.empty() && s[0] != ',') return result;
    result.push_back(std::move(ext));
    if (s.empty()) return result;
    s = s.substr(1);
  }
}

std::vector<Extension> parseExtensions(const http::fields& h) {
  return parseExtensions(firstValue(h, "Sec-Websocket-Extensions"));
}

std::string computeAcceptKey(std::string_view key) {
  static constexpr std::string_view kGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string in;
  in.reserve(key.size() + kGUID.size());
  in.append(key).append(kGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  // 20 bytes encode to 28 characters plus the terminating NUL.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

bool checkSameOrigin(std::string_view origin, std::string_view host) {
  if (origin.empty()) return true;
  auto u = boost::urls::parse_uri_reference(origin);
  if (!u) return false;
  // The scheme plays no part, and no default port is filled in: example.com does not match
  // example.com:80.
  const auto hp = u->encoded_host_and_port();
  return std::string_view(hp.data(), hp.size()) == host;
}

std::vector<std::string> Subprotocols(std::string_view header) {
  std::vector<std::string> out;
  std::string_view h = trimSpace(header);
  if (h.empty()) return out;
  for (;;) {
    const auto comma = h.find(',');
    out.emplace_back(trimSpace(h.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    h = h.substr(comma + 1);
  }
  return out;
}

}  // namespace qf::server::socket::web
