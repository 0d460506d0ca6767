/*
 * Checks and issues RSA-signed compact tokens through OpenSSL. Parse cuts the text into segments,
 * decodes the header, asks the caller's function for keys, checks the signature, and only after
 * that decodes the claims and applies the time and party rules; the first failure ends it. Sign
 * runs the other way, from JSON to signed text. Both take the digest from rsaDigest and set up
 * OpenSSL through initRSA, so they accept the same algorithms and padding.
 */
#include "lib/util/jwt/jwt.hpp"

#include <openssl/rsa.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/util/encoding/base64.hpp"
#include "lib/util/encoding/json/members.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/writer.hpp"

namespace qf::util::jwt {

// Each of these holds an object of its own, so another Error::New with the same text does not
// compare equal to it. They are set during dynamic initialisation, so a namespace-scope
// initialiser in another source file cannot count on them.
const Error ErrTokenMalformed = Error::New("token contains an invalid number of segments");
const Error ErrTokenBase64 = Error::New("token is malformed: illegal base64url data");
const Error ErrTokenHeader = Error::New("token is malformed: header is not a JSON object");
const Error ErrTokenClaims = Error::New("token is malformed: claims are not a JSON object");
const Error ErrAlgUnavailable = Error::New("signing method (alg) is unavailable");
const Error ErrKeyInvalid = Error::New("key is invalid");
const Error ErrSignatureInvalid = Error::New("signature is invalid");
const Error ErrTokenExpired = Error::New("Token is expired");
const Error ErrTokenNotValidYet = Error::New("Token is not valid yet");
const Error ErrTokenUsedBeforeIssued = Error::New("Token used before issued");
const Error ErrClaimExpNotNumber = Error::New("Token has an invalid exp claim");
const Error ErrClaimNbfNotNumber = Error::New("Token has an invalid nbf claim");
const Error ErrClaimIatNotNumber = Error::New("Token has an invalid iat claim");
const Error ErrCriticalHeader = Error::New("token is malformed: critical header parameters are not understood");
const Error ErrHeaderRepeatsKey = Error::New("token is malformed: the header names a member twice");
const Error ErrClaimsRepeatKey = Error::New("token is malformed: the claims name a member twice");
const Error ErrKidNotString = Error::New("token is malformed: kid is not a string");
const Error ErrTokenNoExp = Error::New("Token has no exp claim");
const Error ErrTokenIssuer = Error::New("Token has an unexpected issuer");
const Error ErrTokenAudience = Error::New("Token is not meant for this audience");

namespace {

using EvpMdCtx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// The digest of an RSA PKCS #1 v1.5 algorithm; nullptr for any other.
const EVP_MD* rsaDigest(std::string_view alg) {
  // The match is exact and case-sensitive: "rs256", "none" and "HS256" all give nullptr, which
  // verify and Sign turn into ErrAlgUnavailable.
  if (alg == "RS256") return EVP_sha256();
  if (alg == "RS384") return EVP_sha384();
  if (alg == "RS512") return EVP_sha512();
  return nullptr;
}

// A null key is answered before OpenSSL is asked. A key restricted to RSA-PSS has a different base
// id and counts as not RSA here.
bool isRSA(const Key& key) { return key && EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA; }

// Views into the caller's token, valid only as long as that text. signingInput is the text as
// received, so the signature is checked over the sender's own bytes and not over re-encoded JSON.
struct segments {
  std::string_view header, claims, signature;
  std::string_view signingInput;  // header.claims
};

// Needs exactly two dots. "a.b.c" has them at 1 and 3, giving "a", "b", "c" and the signing input
// "a.b". Empty segments pass here and are left to the later decoding steps.
std::optional<segments> split(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  return segments{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1),
                  token.substr(0, second)};
}

// The parser keeps the last of two members with one name; the members of
// the text itself are counted to see whether it dropped one.
Result<boost::json::object> decodeObject(std::string_view segment, const Error& notObject, const Error& repeats) {
  auto bytes = encoding::DecodeBase64URL(segment);
  if (!bytes) return ErrTokenBase64;
  auto v = encoding::json::Parse(*bytes);
  if (!v || !v->is_object()) return notObject;
  // For {"a":1,"a":2} the text has two members and the parsed object one, so the sizes differ.
  if (encoding::json::ObjectMembers(*bytes).size() != v->get_object().size()) return repeats;
  return std::move(v->get_object());
}

// Sets the digest and the PKCS #1 v1.5 padding on a fresh context.
bool initRSA(EVP_MD_CTX* ctx, const EVP_MD* md, const Key& key, bool sign) {
  // Filled in by the init call and owned by ctx, so it is not freed here. The padding call must
  // come after a successful init, which the && below ensures.
  EVP_PKEY_CTX* pctx = nullptr;
  const int ok = sign ? EVP_DigestSignInit(ctx, &pctx, md, nullptr, key.get())
                      : EVP_DigestVerifyInit(ctx, &pctx, md, nullptr, key.get());
  return ok == 1 && EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) == 1;
}

Error verifyWith(const EVP_MD* md, const Key& key, std::string_view input, std::string_view signature) {
  if (!isRSA(key)) return ErrKeyInvalid;
  EvpMdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || !initRSA(ctx.get(), md, key, false)) return ErrKeyInvalid;
  // OpenSSL gives 1 for a match, 0 for a mismatch and may give a negative value for other
  // failures; everything but 1 is refused as a bad signature.
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()),
                                  signature.size(), reinterpret_cast<const unsigned char*>(input.data()), input.size());
  return ok == 1 ? Error{} : ErrSignatureInvalid;
}

// Verified when one of the keys verifies; a bad signature once any RSA key
// was tried, else an unusable key.
Error verify(std::string_view alg, const Keys& keys, std::string_view input, std::string_view signature) {
  const EVP_MD* md = rsaDigest(alg);
  if (md == nullptr) return ErrAlgUnavailable;
  // Stays in place when the list is empty or holds no usable RSA key. With one unusable key and
  // one RSA key that does not match, the result is ErrSignatureInvalid in either order.
  Error err = ErrKeyInvalid;
  for (const Key& key : keys) {
    const Error e = verifyWith(md, key, input, signature);
    if (!e) return {};
    if (e == ErrSignatureInvalid) err = e;
  }
  return err;
}

// Whether a number of seconds is one a clock can reach: finite and within
// the 64-bit range (1e400 reads as infinity and would never expire).
bool isTimeInRange(const boost::json::value& v) {
  if (v.is_int64()) return true;
  if (v.is_uint64()) return v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX);
  // INT64_MAX has no exact double and would round up to 2^63, so the upper bound is exclusive;
  // -2^63 is exact and allowed.
  constexpr double limit = 9223372036854775808.0;  // 2^63
  const double seconds = v.get_double();
  return std::isfinite(seconds) && seconds >= -limit && seconds < limit;
}

// The claim's value in seconds; absent when the claim is; an error when it
// is not a number or out of range.
Result<std::optional<double>> timeClaim(const boost::json::object& claims, std::string_view name,
                                        const Error& notNumber) {
  // A claim that is present but null is not absent: it fails is_number and gives the error. That
  // test must also come first because isTimeInRange reads whatever is not an integer as a double.
  const auto* v = claims.if_contains(name);
  if (v == nullptr) return std::optional<double>();
  if (!v->is_number() || !isTimeInRange(*v)) return notNumber;
  return std::optional<double>(v->to_number<double>());
}

Error checkTimes(const boost::json::object& claims, const Rules& rules, std::chrono::system_clock::time_point now) {
  // The clock is cut to whole seconds while claims may have fractions: with no leeway, exp 1000.5
  // still passes at 1000 and is expired at 1001.
  const auto t = static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
  const auto leeway = static_cast<double>(rules.Leeway.count());
  auto exp = timeClaim(claims, "exp", ErrClaimExpNotNumber);
  // Three levels are read here: !exp is a malformed claim, !*exp an absent one, and **exp the
  // number. With exp 1000 and a leeway of 30, the token is expired from 1030 on; with nbf 1000, it
  // is accepted from 970 on.
  if (!exp) return exp.error();
  if (!*exp && rules.RequireExp) return ErrTokenNoExp;
  if (*exp && t >= **exp + leeway) return ErrTokenExpired;
  auto nbf = timeClaim(claims, "nbf", ErrClaimNbfNotNumber);
  if (!nbf) return nbf.error();
  if (*nbf && t < **nbf - leeway) return ErrTokenNotValidYet;
  auto iat = timeClaim(claims, "iat", ErrClaimIatNotNumber);
  if (!iat) return iat.error();
  if (*iat && t < **iat - leeway) return ErrTokenUsedBeforeIssued;
  return {};
}

// An absent claim arrives as a null pointer and does not match, so a rule that is set also
// requires its claim to be there.
bool isString(const boost::json::value* v, std::string_view want) {
  return v != nullptr && v->is_string() && std::string_view(v->get_string()) == want;
}

// "aud" is one audience or an array of them.
bool hasAudience(const boost::json::value* aud, std::string_view want) {
  if (aud == nullptr) return false;
  if (!aud->is_array()) return isString(aud, want);
  const auto& list = aud->get_array();
  // Entries that are not strings are passed over, so ["a", 7, "b"] still matches "b"; an empty
  // array matches nothing.
  return std::any_of(list.begin(), list.end(), [want](const boost::json::value& v) { return isString(&v, want); });
}

Error checkParties(const boost::json::object& claims, const Rules& rules) {
  if (!rules.Issuer.empty() && !isString(claims.if_contains("iss"), rules.Issuer)) return ErrTokenIssuer;
  if (!rules.Audience.empty() && !hasAudience(claims.if_contains("aud"), rules.Audience)) return ErrTokenAudience;
  return {};
}

// The view points into the header object, which must stay unchanged while it is used. An empty
// string is a kid of its own, distinct from none.
Result<std::optional<std::string_view>> headerKid(const boost::json::object& header) {
  const auto* kid = header.if_contains("kid");
  if (kid == nullptr) return std::optional<std::string_view>();
  if (!kid->is_string()) return ErrKidNotString;
  return std::optional<std::string_view>(std::string_view(kid->get_string()));
}

}  // namespace

Result<Token> Parse(std::string_view token, const KeyFunc& keys, const Rules& rules,
                    std::chrono::system_clock::time_point now) {
  const auto seg = split(token);
  if (!seg) return ErrTokenMalformed;
  Token t;
  auto header = decodeObject(seg->header, ErrTokenHeader, ErrHeaderRepeatsKey);
  if (!header) return header.error();
  // Moved before "alg" and "kid" are read, so that the pointer and the view taken below refer to
  // the header the token keeps.
  t.Header = std::move(*header);
  // Every extension "crit" may name is one this verifier does not know, and
  // an empty list is not allowed either: a token that has one is refused.
  if (t.Header.contains("crit")) return ErrCriticalHeader;
  const auto* alg = t.Header.if_contains("alg");
  if (alg == nullptr || !alg->is_string()) return ErrAlgUnavailable;
  t.Alg.assign(alg->get_string().data(), alg->get_string().size());
  auto kid = headerKid(t.Header);
  if (!kid) return kid.error();

  // Runs before the signature is checked, so the function gets an algorithm and a kid that are
  // still only the sender's word. An empty std::function would throw here.
  auto k = keys(t.Alg, *kid);
  if (!k) return k.error();
  auto signature = encoding::DecodeBase64URL(seg->signature);
  if (!signature) return ErrTokenBase64;
  if (Error err = verify(t.Alg, *k, seg->signingInput, *signature)) return err;

  // Decoded only once the signature has matched, so claims that nobody signed never reach the JSON
  // parser.
  auto claims = decodeObject(seg->claims, ErrTokenClaims, ErrClaimsRepeatKey);
  if (!claims) return claims.error();
  t.Claims = std::move(*claims);
  if (Error err = checkTimes(t.Claims, rules, now)) return err;
  if (Error err = checkParties(t.Claims, rules)) return err;
  return t;
}

std::optional<std::chrono::system_clock::time_point> ExpiresAt(const Token& token, std::chrono::seconds leeway) {
  using clock = std::chrono::system_clock;
  auto exp = timeClaim(token.Claims, "exp", ErrClaimExpNotNumber);
  // A malformed "exp" gives none, just as an absent one does.
  if (!exp || !*exp) return std::nullopt;
  // A time past what the clock holds is as good as never.
  const double limit =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(clock::time_point::max().time_since_epoch()).count());
  // Clamped before the conversion, because casting a double beyond the clock's integer range is
  // undefined. On a nanosecond clock with a 64-bit count the limit is 9223372036 seconds, so an
  // exp of 1e12 becomes that.
  const double at = std::clamp(**exp + static_cast<double>(leeway.count()), -limit, limit);
  return clock::time_point(std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(at)));
}

Result<std::string> Sign(std::string_view alg, const boost::json::object& claims, const Key& key,
                         std::string_view kid) {
  const EVP_MD* md = rsaDigest(alg);
  if (md == nullptr) return ErrAlgUnavailable;
  if (!isRSA(key)) return ErrKeyInvalid;
  boost::json::object header;
  header["alg"] = alg;
  // An empty kid means none, so Sign cannot write a kid that is the empty string.
  if (!kid.empty()) header["kid"] = kid;
  header["typ"] = "JWT";
  auto headerText = encoding::json::Marshal(header);
  if (!headerText) return headerText.error();
  auto claimsText = encoding::json::Marshal(claims);
  if (!claimsText) return claimsText.error();
  std::string out = encoding::EncodeBase64URL(*headerText) + "." + encoding::EncodeBase64URL(*claimsText);

  EvpMdCtx ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || !initRSA(ctx.get(), md, key, true)) return ErrKeyInvalid;
  // Points into out, so nothing may be appended to out until the signature is made: growing the
  // string could move its bytes.
  const auto* input = reinterpret_cast<const unsigned char*>(out.data());
  std::size_t size = 0;
  // With a null buffer this call only reports the largest signature size, 256 bytes for a 2048-bit
  // key. The second call signs and sets size to the bytes written, which is why size and not
  // sig.size() is used below.
  if (EVP_DigestSign(ctx.get(), nullptr, &size, input, out.size()) != 1) return ErrKeyInvalid;
  std::vector<unsigned char> sig(size);
  if (EVP_DigestSign(ctx.get(), sig.data(), &size, input, out.size()) != 1) return ErrKeyInvalid;
  out += '.';
  out += encoding::EncodeBase64URL(std::string_view(reinterpret_cast<const char*>(sig.data()), size));
  return out;
}

}  // namespace qf::util::jwt
