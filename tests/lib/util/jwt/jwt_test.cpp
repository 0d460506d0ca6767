/*
 * Signs tokens with keys made during the run and checks which ones Parse accepts and which error
 * it gives for the others. Parse takes the token, a function that is asked for a key by the
 * header's algorithm name, and the current time, which is fixed here so that no result depends on
 * the clock. The cases also fix the order of the checks: header, algorithm and key, signature, and
 * last the claims. Errors are compared by identity, so a different error with the same text would
 * not pass.
 */
#include "lib/util/jwt/jwt.hpp"

#include <gtest/gtest.h>

#include <vector>

#include <boost/json/serialize.hpp>

#include "lib/util/jwt/keys.hpp"

namespace qf::util::jwt {
namespace {

using namespace testing;
using std::chrono::seconds;
using std::chrono::system_clock;

// One million seconds after the epoch; the time claims in the tests are chosen around this number.
const system_clock::time_point kNow{seconds(1'000'000)};

// Keys are slow to make; one pair for every test of the file.
const Key& Private() {
  static const Key k = RSAKey();
  return k;
}
const Key& Public() {
  // Calling Private() here makes sure the pair's first half exists, whichever test asks first.
  static const Key k = PublicOf(Private());
  return k;
}

// The key function the gateway uses: RSA PKCS #1 v1.5 only.
const Error errUnexpected = Error::New("unexpected");
// The returned function holds its own copy of the key, so it doesn't depend on the reference
// passed in. Names are compared exactly, so "rs256" is refused.
KeyFunc RSAOnly(const Key& key) {
  return [key](std::string_view alg) -> Result<Key> {
    if (alg == "RS256" || alg == "RS384" || alg == "RS512") return key;
    return errUnexpected;
  };
}

// A key function that hands the key out for any algorithm: the verifier
// itself must still refuse everything but RS256/384/512.
KeyFunc Anything(const Key& key) {
  return [key](std::string_view) -> Result<Key> { return key; };
}

TEST(JWT, SignedTokensOfTheThreeAlgorithmsVerify) {
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    SCOPED_TRACE(alg);
    // Expires 60 seconds after kNow and became valid 1000 seconds before it.
    boost::json::object claims{{"sub", "member-1"}, {"exp", 1'000'060}, {"nbf", 999'000}, {"iat", 999'000}};
    auto token = Sign(alg, claims, Private());
    ASSERT_TRUE(token) << token.error().Message();
    std::vector<std::string> asked;
    auto parsed = Parse(*token, [&](std::string_view a) -> Result<Key> {
      asked.emplace_back(a);
      return Public();
    }, kNow);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    // The key function must be asked exactly once, with the name from the header.
    EXPECT_EQ(asked, std::vector<std::string>{alg});
    EXPECT_EQ(parsed->Alg, alg);
    EXPECT_EQ(parsed->Claims, claims);
    // Sign writes the header itself and adds "typ" to the algorithm.
    EXPECT_EQ(boost::json::serialize(parsed->Header), std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})");
  }
}

// Tokens signed independently of Sign, by the digest each name stands for.
TEST(JWT, TokensFromAnotherSignerVerifyAndTheDigestMustMatchTheName) {
  const std::string claims = R"({"sub":"m"})";
  EXPECT_TRUE(Parse(SignRaw(R"({"alg":"RS256"})", claims, Private(), EVP_sha256()), RSAOnly(Public()), kNow));
  EXPECT_TRUE(Parse(SignRaw(R"({"alg":"RS384"})", claims, Private(), EVP_sha384()), RSAOnly(Public()), kNow));
  EXPECT_TRUE(Parse(SignRaw(R"({"alg":"RS512"})", claims, Private(), EVP_sha512()), RSAOnly(Public()), kNow));
  // The signature is a real one over SHA-256, but the header's RS512 makes the verifier compute
  // SHA-512, so the two don't match even with the right key.
  auto mismatched = Parse(SignRaw(R"({"alg":"RS512"})", claims, Private(), EVP_sha256()), RSAOnly(Public()), kNow);
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error(), ErrSignatureInvalid);
}

// Every algorithm but RS256/384/512 is refused through the key function,
// before any signature is looked at (the signatures below are real ones
// for their algorithm); and even a key function that hands out the key
// for them does not get them verified.
TEST(JWT, OtherAlgorithmsAreNeverVerified) {
  const std::string claims = R"({"sub":"m"})";
  // The public key's PEM text as an HMAC secret: the classic confusion.
  const Key ec = ECKey();
  struct Case {
    std::string name, token;
  };
  // The "none" token ends in a dot, so it still has three segments, the last one empty. "rs256" is
  // signed just like RS256 and differs only in the case of its name.
  const std::vector<Case> cases = {
      {"none", B64(R"({"alg":"none"})") + "." + B64(claims) + "."},
      {"HS256", SignHMAC(R"({"alg":"HS256"})", claims, PublicPEM(Public()))},
      {"PS256", SignRaw(R"({"alg":"PS256"})", claims, Private(), EVP_sha256(), RSA_PKCS1_PSS_PADDING)},
      {"ES256", SignRaw(R"({"alg":"ES256"})", claims, ec, EVP_sha256())},
      {"rs256", SignRaw(R"({"alg":"rs256"})", claims, Private(), EVP_sha256())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    // Passes the question on to RSAOnly and notes the name, to show that the function was reached
    // and with what.
    auto refused = Parse(c.token, [&](std::string_view a) -> Result<Key> {
      asked.emplace_back(a);
      return RSAOnly(Public())(a);
    }, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errUnexpected);  // unchanged, by identity
    EXPECT_EQ(asked, std::vector<std::string>{c.name});

    auto forced = Parse(c.token, Anything(Public()), kNow);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(), ErrAlgUnavailable);
    // With the EC key even the ES256 token meets the key it was signed with, and it is still
    // refused because of its algorithm.
    EXPECT_FALSE(Parse(c.token, Anything(ec), kNow));
  }
}

TEST(JWT, SignaturesThatDoNotMatch) {
  const std::string good = *Sign("RS256", {{"sub", "m"}}, Private());
  const Key other = RSAKey();
  const auto lastDot = good.rfind('.');
  // Keeps the header with its dot, puts in new claims, and appends the old signature from the last
  // dot on, so every segment is well formed and only the signed content has changed.
  const std::string otherClaims = good.substr(0, good.find('.') + 1) + B64(R"({"sub":"admin"})") + good.substr(lastDot);
  std::string flipped = good;
  // The fifth character of the signature holds six full bits, so the text still decodes but to
  // other bytes. The last character could hold spare bits that must be zero, and changing it might
  // give a decoding error instead. The choice between A and B guarantees a real change.
  flipped[lastDot + 5] = flipped[lastDot + 5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, token;
    Key key;
    Error want;
  };
  // An empty signature segment counts as a wrong signature, not as a malformed token. A missing
  // key and a key of another type both give ErrKeyInvalid, not a signature error.
  const std::vector<Case> cases = {
      {"signed with another key", *Sign("RS256", {{"sub", "m"}}, other), Public(), ErrSignatureInvalid},
      {"claims swapped after signing", otherClaims, Public(), ErrSignatureInvalid},
      {"one signature character changed", flipped, Public(), ErrSignatureInvalid},
      {"no signature", good.substr(0, lastDot + 1), Public(), ErrSignatureInvalid},
      {"an EC key", good, ECKey(), ErrKeyInvalid},
      {"no key", good, nullptr, ErrKeyInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(c.token, Anything(c.key), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.want) << r.error().Message();
  }
}

// Time claims: a boundary on each side, fractions, and values that are not
// numbers. The signature is checked before the claims are read at all.
TEST(JWT, TimeClaims) {
  struct Case {
    std::string claims;
    Error want;  // empty: accepted at kNow (1000000)
  };
  // A token expires at the very second in "exp", while "nbf" and "iat" equal to the current time
  // are accepted. 1000000.5 is still valid, so fractions are not cut off, and 0 is a real time,
  // not a missing claim. The largest accepted "exp" is 9223372036854775807; 1e19 lies above it and
  // counts as no number.
  const std::vector<Case> cases = {
      {R"({"exp":1000001})", {}},
      {R"({"exp":1000000})", ErrTokenExpired},
      {R"({"exp":1000000.5})", {}},
      {R"({"exp":0})", ErrTokenExpired},
      {R"({"nbf":1000000})", {}},
      {R"({"nbf":1000001})", ErrTokenNotValidYet},
      {R"({"iat":1000000})", {}},
      {R"({"iat":1000001})", ErrTokenUsedBeforeIssued},
      {R"({"exp":"1000001"})", ErrClaimExpNotNumber},
      {R"({"nbf":null})", ErrClaimNbfNotNumber},
      {R"({"iat":true})", ErrClaimIatNotNumber},
      {R"({"exp":9e18,"nbf":-9e18,"iat":1})", {}},
      {R"({"exp":9223372036854775807})", {}},
      // Beyond what a 64-bit clock holds; 1e400 reads as infinity.
      {R"({"exp":1e400})", ErrClaimExpNotNumber},
      {R"({"exp":1e19})", ErrClaimExpNotNumber},
      {R"({"exp":18446744073709551615})", ErrClaimExpNotNumber},
      {R"({"nbf":-1e400})", ErrClaimNbfNotNumber},
      {R"({"iat":-1e300})", ErrClaimIatNotNumber},
      {R"({})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.claims);
    // SignRaw takes the claims as text, so spellings such as 1e400 reach the parser as written.
    auto r = Parse(SignRaw(R"({"alg":"RS256"})", c.claims, Private(), EVP_sha256()), RSAOnly(Public()), kNow);
    // An empty Error is false and marks the cases that must be accepted.
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want) << r.error().Message();
    }
  }
  // Expired and forged: the forgery is what is reported.
  auto forged = Parse(SignRaw(R"({"alg":"RS256"})", R"({"exp":1})", RSAKey(), EVP_sha256()), RSAOnly(Public()), kNow);
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), ErrSignatureInvalid);
}

TEST(JWT, MalformedTokens) {
  // A valid header and valid claims, from which the cases below build tokens with one part broken.
  const std::string h = B64(R"({"alg":"RS256"})");
  const std::string c = B64(R"({"sub":"m"})");
  struct Case {
    std::string name, token;
    Error want;
  };
  // A lone "x" is too short to decode, yet the cases ending in ".x" report the header or the
  // algorithm, so those are checked before the signature is decoded. The 15-byte header encodes to
  // 20 characters; with "A" added, one is left over, which can't hold a byte. The broken claims
  // carry real signatures, as claims are read only after the signature has passed.
  const std::vector<Case> cases = {
      {"empty", "", ErrTokenMalformed},
      {"one segment", "abc", ErrTokenMalformed},
      {"two segments", h + "." + c, ErrTokenMalformed},
      {"four segments", h + "." + c + ".x.y", ErrTokenMalformed},
      {"header with padding", B64(R"({"alg":"RS256"} )") + "=." + c + ".x", ErrTokenBase64},
      {"header in the standard alphabet", "+/.x.y", ErrTokenBase64},
      {"header one character past a group", h + "A." + c + ".x", ErrTokenBase64},
      {"header not JSON", B64("{alg:RS256}") + "." + c + ".x", ErrTokenHeader},
      {"header an array", B64(R"(["RS256"])") + "." + c + ".x", ErrTokenHeader},
      {"no alg", B64(R"({"typ":"JWT"})") + "." + c + ".x", ErrAlgUnavailable},
      {"alg a number", B64(R"({"alg":256})") + "." + c + ".x", ErrAlgUnavailable},
      {"signature not base64url", h + "." + c + ".a=b", ErrTokenBase64},
      {"claims not JSON", SignRaw(R"({"alg":"RS256"})", "sub=m", Private(), EVP_sha256()), ErrTokenClaims},
      {"claims a string", SignRaw(R"({"alg":"RS256"})", R"("m")", Private(), EVP_sha256()), ErrTokenClaims},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Parse(tc.token, RSAOnly(Public()), kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tc.want) << r.error().Message();
  }
  // The comparisons above don't look at the wording, so the texts are checked here.
  EXPECT_EQ(ErrTokenMalformed.Message(), "token contains an invalid number of segments");
  EXPECT_EQ(ErrSignatureInvalid.Message(), "signature is invalid");
  EXPECT_EQ(ErrTokenExpired.Message(), "Token is expired");
  EXPECT_EQ(ErrTokenNotValidYet.Message(), "Token is not valid yet");
  EXPECT_EQ(ErrTokenUsedBeforeIssued.Message(), "Token used before issued");
}

TEST(JWT, SignRefusesWhatItCannotSign) {
  EXPECT_EQ(Sign("HS256", {}, Private()).error(), ErrAlgUnavailable);
  // The key must fit as well as the name: an EC key is of the wrong type, and the public half of
  // an RSA pair can verify but not sign.
  EXPECT_EQ(Sign("RS256", {}, ECKey()).error(), ErrKeyInvalid);
  EXPECT_EQ(Sign("RS256", {}, Public()).error(), ErrKeyInvalid);
}

}  // namespace
}  // namespace qf::util::jwt
