#pragma once
// The verification keys a gateway holds at one time: one or more RSA
// public keys, each with the "kid" it is published under, if any, and read
// from a JSON Web Key Set (RSA keys only) or given one by one.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/errors/error.hpp"
#include "lib/util/jwt/jwt.hpp"

namespace qf::util::jwt {

// A key file with more keys than this is refused: a token without "kid" is
// tried against every key, and that must stay cheap.
inline constexpr std::size_t kMaxKeys = 64;

struct NamedKey {
  Key key;
  std::optional<std::string> kid;
  // The JWK's "alg", when it names one: the only algorithm the key verifies.
  std::optional<std::string> alg;
};

// A token without "kid", or any token when no key has a "kid", is tried
// against each key; a token with a "kid" the set names is checked with
// that key alone, and one with a "kid" the set does not name is refused.
class KeySet {
 public:
  KeySet() = default;
  // Fails when a "kid" is given twice, or with no key or more than kMaxKeys.
  static Result<KeySet> Of(std::vector<NamedKey> keys);

  // The keys a token with this algorithm and "kid" may be signed with.
  Result<Keys> For(std::string_view alg, std::optional<std::string_view> kid) const;

  const std::vector<NamedKey>& Entries() const { return keys_; }

  // The same keys, in the same order, with the same kids and algorithms.
  bool Same(const KeySet& other) const;

 private:
  explicit KeySet(std::vector<NamedKey> keys) : keys_(std::move(keys)) {}
  bool named_ = false;  // some key has a "kid"
  std::vector<NamedKey> keys_;
};

extern const Error ErrUnknownKid;

// A JSON Web Key Set: {"keys":[{"kty":"RSA","kid":...,"n":...,"e":...}]}.
// Keys of another type and keys whose "use" is not "sig" are left out;
// an RSA key whose "n" or "e" is not base64url of a positive number, a
// "kid" or "alg" that is not a string, or an "alg" other than RS256, RS384
// or RS512 refuses the whole set, as does a set without any RSA key.
Result<KeySet> ParseJWKS(std::string_view text);

}  // namespace qf::util::jwt
