#pragma once
// JSON Web Tokens in compact form (header.claims.signature, each segment
// base64url without padding), signed with RSA PKCS #1 v1.5: RS256, RS384
// and RS512. No other algorithm is ever verified or signed.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <openssl/evp.h>

#include "lib/util/errors/error.hpp"

namespace qf::util::jwt {

// An OpenSSL key, freed with EVP_PKEY_free.
using Key = std::shared_ptr<EVP_PKEY>;

// Fixed errors, compared by identity.
extern const Error ErrTokenMalformed;
extern const Error ErrTokenBase64;
extern const Error ErrTokenHeader;
extern const Error ErrTokenClaims;
extern const Error ErrAlgUnavailable;
extern const Error ErrKeyInvalid;
extern const Error ErrSignatureInvalid;
extern const Error ErrTokenExpired;
extern const Error ErrTokenNotValidYet;
extern const Error ErrTokenUsedBeforeIssued;
// A header naming critical extensions ("crit") is refused: none is known.
extern const Error ErrCriticalHeader;
// A header or claims object that names a member twice is refused: JSON
// parsers disagree on which of the two counts, and the verifier must not
// read a token otherwise than its issuer meant it.
extern const Error ErrHeaderRepeatsKey;
extern const Error ErrClaimsRepeatKey;
// A "kid" that is not a string.
extern const Error ErrKidNotString;
// What the operator's rules ask beyond the signature and the times.
extern const Error ErrTokenNoExp;
extern const Error ErrTokenIssuer;
extern const Error ErrTokenAudience;
// A time claim that is present but not a JSON number, or not a finite one
// within the 64-bit range, is refused: a token whose lifetime cannot be
// read is not one we can trust.
extern const Error ErrClaimExpNotNumber;
extern const Error ErrClaimNbfNotNumber;
extern const Error ErrClaimIatNotNumber;

struct Token {
  boost::json::object Header;
  boost::json::object Claims;
  // The header's "alg".
  std::string Alg;
};

// The keys a token may be signed with: it verifies when one of them
// verifies its signature.
using Keys = std::vector<Key>;

// Asked for the verification keys once the header has been read, with the
// header's "alg" (a string) and its "kid" (a string; none when absent). Its
// error is returned from Parse unchanged.
using KeyFunc = std::function<Result<Keys>(std::string_view alg, std::optional<std::string_view> kid)>;

// What the operator asks of a token beyond its signature; every rule is
// off at its zero value.
struct Rules {
  // Allowed clock skew for "exp", "nbf" and "iat", in whole seconds.
  std::chrono::seconds Leeway{0};
  // A token without "exp" is refused.
  bool RequireExp = false;
  // Non-empty: "iss" must be this string.
  std::string Issuer;
  // Non-empty: "aud" must be this string, or an array holding it.
  std::string Audience;
};

// Parses and verifies a compact token: the header is decoded and the keys
// asked for before anything else is trusted; then the signature is checked
// (RS256/384/512 only, whatever keys the function gave), then the claims
// are decoded and "exp", "nbf" and "iat", where present, are checked against
// `now` (whole seconds) give or take the leeway: expired once
// now >= exp + leeway, not valid while now < nbf - leeway, used before issued
// while now < iat - leeway; then the rules' "exp", "iss" and "aud".
Result<Token> Parse(std::string_view token, const KeyFunc& keys, const Rules& rules = {},
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// When a verified token's "exp" (plus the leeway) passes: none when it has
// no "exp".
std::optional<std::chrono::system_clock::time_point> ExpiresAt(const Token& token, std::chrono::seconds leeway);

// A compact token with the header {"alg":alg,"typ":"JWT"} (and "kid" when
// given) and `claims`, signed with the RSA private key; alg is RS256, RS384
// or RS512.
Result<std::string> Sign(std::string_view alg, const boost::json::object& claims, const Key& key,
                         std::string_view kid = {});

}  // namespace qf::util::jwt
