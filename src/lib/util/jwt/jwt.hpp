#pragma once
// JSON Web Tokens in compact form (header.claims.signature, each segment
// base64url without padding), signed with RSA PKCS #1 v1.5: RS256, RS384
// and RS512. No other algorithm is ever verified or signed.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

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

// Asked for the verification key once the header has been read, with the
// header's "alg" (a string). Its error is returned from Parse unchanged.
using KeyFunc = std::function<Result<Key>(std::string_view alg)>;

// Parses and verifies a compact token: the header is decoded and the key
// asked for before anything else is trusted; then the signature is checked
// (RS256/384/512 only, whatever key the function gave), then the claims are
// decoded and "exp", "nbf" and "iat", where present, are checked against
// `now` (whole seconds): expired once now >= exp, not valid while now < nbf,
// used before issued while now < iat.
Result<Token> Parse(std::string_view token, const KeyFunc& key,
                    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A compact token with the header {"alg":alg,"typ":"JWT"} and `claims`,
// signed with the RSA private key; alg is RS256, RS384 or RS512.
Result<std::string> Sign(std::string_view alg, const boost::json::object& claims, const Key& key);

}  // namespace qf::util::jwt
