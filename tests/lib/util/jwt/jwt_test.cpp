/*
 * Exercises Parse, Sign and ExpiresAt on real signatures against a fixed clock. Most tests are
 * tables: a row gives claims or a whole token, the test hands it to Parse with a key function and
 * kNow, and the Error that comes back is compared with the one in the row. Tokens come from Sign
 * or, where the text or digest must be chosen freely, from SignRaw and SignHMAC. One RSA pair is
 * shared by the tests, while keys made inside a test stand for another signer or an unsuitable key
 * type.
 */
#include "lib/util/jwt/jwt.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include <boost/json/serialize.hpp>

#include "lib/util/jwt/keys.hpp"

namespace qf::util::jwt {
namespace {

using namespace testing;
using std::chrono::seconds;
using std::chrono::system_clock;

// A round number of seconds, so that a claim of 1000000 falls exactly on the boundary. Handing it
// to Parse keeps the results independent of the machine's clock.
const system_clock::time_point kNow{seconds(1'000'000)};

// Keys are slow to make; one pair for every test of the file.
const Key& Private() {
  // A local static is made at the first call and kept, so later calls return the same key and
  // signatures made in one test still match Public().
  static const Key k = RSAKey();
  return k;
}
const Key& Public() {
  // Derived through Private(), so the halves match whichever of the two functions a test calls
  // first.
  static const Key k = PublicOf(Private());
  return k;
}

// The key function the gateway uses: RSA PKCS #1 v1.5 only.
const Error errUnexpected = Error::New("unexpected");
// The lambda holds its own Key, not a reference, so the function may outlive the argument. A
// refusal returns the one errUnexpected object, which lets a test see that Parse passes the error
// on.
KeyFunc RSAOnly(const Key& key) {
  return [key](std::string_view alg, std::optional<std::string_view>) -> Result<Keys> {
    if (alg == "RS256" || alg == "RS384" || alg == "RS512") return Keys{key};
    return errUnexpected;
  };
}

// A key function that hands the key out for any algorithm: the verifier
// itself must still refuse everything but RS256/384/512.
KeyFunc Anything(const Key& key) {
  // Whatever it is given is handed out, a null key or an EC key included, which the tests use to
  // reach Parse's own checks on the key.
  return [key](std::string_view, std::optional<std::string_view>) -> Result<Keys> { return Keys{key}; };
}

TEST(JWT, SignedTokensOfTheThreeAlgorithmsVerify) {
  for (const char* alg : {"RS256", "RS384", "RS512"}) {
    SCOPED_TRACE(alg);
    // At kNow the token has 60 seconds left and became valid 1000 seconds ago, so no time rule can
    // refuse it.
    boost::json::object claims{{"sub", "member-1"}, {"exp", 1'000'060}, {"nbf", 999'000}, {"iat", 999'000}};
    auto token = Sign(alg, claims, Private());
    ASSERT_TRUE(token) << token.error().Message();
    // A list rather than a single string, so that a second call of the key function would show up
    // in the comparison below.
    std::vector<std::string> asked;
    auto parsed = Parse(
        *token,
        [&](std::string_view a, std::optional<std::string_view>) -> Result<Keys> {
          asked.emplace_back(a);
          return Keys{Public()};
        },
        {}, kNow);
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(asked, std::vector<std::string>{alg});
    EXPECT_EQ(parsed->Alg, alg);
    EXPECT_EQ(parsed->Claims, claims);
    // Compares the serialised text, so the order of the members counts too. It also shows that
    // Sign adds "typ" by itself and writes no "kid" when none is given.
    EXPECT_EQ(boost::json::serialize(parsed->Header), std::string(R"({"alg":")") + alg + R"(","typ":"JWT"})");
  }
}

// Tokens signed independently of Sign, by the digest each name stands for.
TEST(JWT, TokensFromAnotherSignerVerifyAndTheDigestMustMatchTheName) {
  // No time claims here, so the outcome rests on the signature alone.
  const std::string claims = R"({"sub":"m"})";
  EXPECT_TRUE(Parse(SignRaw(R"({"alg":"RS256"})", claims, Private(), EVP_sha256()), RSAOnly(Public()), {}, kNow));
  EXPECT_TRUE(Parse(SignRaw(R"({"alg":"RS384"})", claims, Private(), EVP_sha384()), RSAOnly(Public()), {}, kNow));
  EXPECT_TRUE(Parse(SignRaw(R"({"alg":"RS512"})", claims, Private(), EVP_sha512()), RSAOnly(Public()), {}, kNow));
  // RSAOnly accepts the name RS512 and hands out the right key. What fails is the check itself, as
  // the signature was made over a SHA-256 digest.
  auto mismatched = Parse(SignRaw(R"({"alg":"RS512"})", claims, Private(), EVP_sha256()), RSAOnly(Public()), {}, kNow);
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
  // The "none" token keeps its last dot: three segments with an empty signature, so it gets as far
  // as the key function instead of being refused for its shape. The "rs256" token carries a
  // correct RS256 signature, so only the lower-case spelling can be the reason for refusing it.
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
    auto refused = Parse(
        c.token,
        [&](std::string_view a, std::optional<std::string_view> kid) -> Result<Keys> {
          // Noted before RSAOnly decides, so the name is on record although the answer is a
          // refusal.
          asked.emplace_back(a);
          return RSAOnly(Public())(a, kid);
        },
        {}, kNow);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), errUnexpected);  // unchanged, by identity
    EXPECT_EQ(asked, std::vector<std::string>{c.name});

    // Now the key function agrees, so the refusal has to come from Parse, and with a different
    // error than above.
    auto forced = Parse(c.token, Anything(Public()), {}, kNow);
    ASSERT_FALSE(forced);
    EXPECT_EQ(forced.error(), ErrAlgUnavailable);
    // For the ES256 row this is the very key that made the signature, and the token still does not
    // pass. Which error comes back is left open here.
    EXPECT_FALSE(Parse(c.token, Anything(ec), {}, kNow));
  }
}

TEST(JWT, SignaturesThatDoNotMatch) {
  const std::string good = *Sign("RS256", {{"sub", "m"}}, Private());
  const Key other = RSAKey();
  const auto lastDot = good.rfind('.');
  // Keeps the header with its dot and the signature with its dot, and swaps only what lies
  // between: "h.c.s" becomes "h.c2.s".
  const std::string otherClaims = good.substr(0, good.find('.') + 1) + B64(R"({"sub":"admin"})") + good.substr(lastDot);
  std::string flipped = good;
  // Picks a letter that differs from the present one, so the text does change. Both letters belong
  // to the URL alphabet and the place is far from the end, where leftover bits could make the text
  // undecodable and yield ErrTokenBase64 instead.
  flipped[lastDot + 5] = flipped[lastDot + 5] == 'A' ? 'B' : 'A';
  struct Case {
    std::string name, token;
    Key key;
    Error want;
  };
  // "No signature" keeps the last dot, so it counts as three segments and fails as a signature,
  // not as a malformed token. The last two rows carry a good token: a key that cannot serve RS256
  // is told apart from a signature that does not match.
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
    auto r = Parse(c.token, Anything(c.key), {}, kNow);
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
  // "exp" must lie after now, so 1000000 is expired, while 1000000.5 still passes and shows that
  // the fraction is not cut off. "nbf" and "iat" may equal now. A zero "exp" is a time like
  // others, not a missing claim, and null is a wrong type, not an absence. The integer
  // 9223372036854775807 is the largest signed 64-bit value and is accepted; 1e19 is past it and is
  // refused.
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
    auto r = Parse(SignRaw(R"({"alg":"RS256"})", c.claims, Private(), EVP_sha256()), RSAOnly(Public()), {}, kNow);
    // An empty Error tests false, which is how a row says that its token must be accepted.
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      // Has to come before error() is read, and being an ASSERT it ends the whole test, so the
      // rows after a wrongly accepted token do not run.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want) << r.error().Message();
    }
  }
  // Expired and forged: the forgery is what is reported.
  auto forged = Parse(SignRaw(R"({"alg":"RS256"})", R"({"exp":1})", RSAKey(), EVP_sha256()), RSAOnly(Public()), {}, kNow);
  // The signer is a fresh key and "exp" is long past at kNow, so either check alone would refuse
  // the token; the error tells which one ran first.
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error(), ErrSignatureInvalid);
}

TEST(JWT, MalformedTokens) {
  const std::string h = B64(R"({"alg":"RS256"})");
  const std::string c = B64(R"({"sub":"m"})");
  struct Case {
    std::string name, token;
    Error want;
  };
  // The header h is 15 bytes, 20 characters in base64url; one more makes 21, and a remainder of
  // one after groups of four encodes nothing. The signature "x" is undecodable for the same
  // reason, so rows that expect ErrTokenHeader or ErrAlgUnavailable also show that the header is
  // judged first. The two claims rows need a genuine signature, since claims are read only after
  // it verifies.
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
    auto r = Parse(tc.token, RSAOnly(Public()), {}, kNow);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), tc.want) << r.error().Message();
  }
  // Texts are compared to the letter, including the capital in the time errors, so rewording a
  // message in the library fails here.
  EXPECT_EQ(ErrTokenMalformed.Message(), "token contains an invalid number of segments");
  EXPECT_EQ(ErrSignatureInvalid.Message(), "signature is invalid");
  EXPECT_EQ(ErrTokenExpired.Message(), "Token is expired");
  EXPECT_EQ(ErrTokenNotValidYet.Message(), "Token is not valid yet");
  EXPECT_EQ(ErrTokenUsedBeforeIssued.Message(), "Token used before issued");
}

// The operator's rules: a leeway on each time claim, "exp" required, and
// the issuer and audience the token must name.
TEST(JWT, RulesBeyondTheSignature) {
  // Each set changes one concern and leaves the rest at its defaults, so a refusal can be traced
  // to that rule.
  Rules leeway, needsExp, parties;
  leeway.Leeway = seconds(30);
  needsExp.RequireExp = true;
  // With these two left at their defaults the claims are not looked at, not even for their type:
  // the last row passes with a number as "iss" and false as "aud".
  parties.Issuer = "https://issuer.example";
  parties.Audience = "gateway";
  struct Case {
    std::string name, claims;
    Rules rules;
    Error want;  // empty: accepted at kNow (1000000)
  };
  // The leeway of 30 moves each boundary without changing which side it belongs to. For "exp",
  // 999971 + 30 = 1000001 is still after now, while 999970 + 30 = 1000000 is not. For "nbf" and
  // "iat", 1000030 - 30 = 1000000 is reached, 1000031 - 30 is not. An audience must match whole,
  // so "gateway2" fails, and a string inside a nested array does not count.
  const std::vector<Case> cases = {
      {"expired within the leeway", R"({"exp":999971})", leeway, {}},
      {"expired at the leeway's end", R"({"exp":999970})", leeway, ErrTokenExpired},
      {"not yet valid within the leeway", R"({"nbf":1000030})", leeway, {}},
      {"not yet valid past the leeway", R"({"nbf":1000031})", leeway, ErrTokenNotValidYet},
      {"issued ahead within the leeway", R"({"iat":1000030})", leeway, {}},
      {"issued ahead past the leeway", R"({"iat":1000031})", leeway, ErrTokenUsedBeforeIssued},
      {"no exp, not asked for", R"({"sub":"m"})", {}, {}},
      {"no exp, required", R"({"sub":"m"})", needsExp, ErrTokenNoExp},
      {"exp, required", R"({"exp":1000001})", needsExp, {}},
      {"expired, required", R"({"exp":1})", needsExp, ErrTokenExpired},
      {"issuer and audience", R"({"iss":"https://issuer.example","aud":"gateway"})", parties, {}},
      {"audience in an array", R"({"iss":"https://issuer.example","aud":["other","gateway"]})", parties, {}},
      {"another issuer", R"({"iss":"https://other.example","aud":"gateway"})", parties, ErrTokenIssuer},
      {"no issuer", R"({"aud":"gateway"})", parties, ErrTokenIssuer},
      {"issuer not a string", R"({"iss":["https://issuer.example"],"aud":"gateway"})", parties, ErrTokenIssuer},
      {"another audience", R"({"iss":"https://issuer.example","aud":"gateway2"})", parties, ErrTokenAudience},
      {"audience array without it", R"({"iss":"https://issuer.example","aud":["a",["gateway"]]})", parties,
       ErrTokenAudience},
      {"no audience", R"({"iss":"https://issuer.example"})", parties, ErrTokenAudience},
      {"unchecked parties", R"({"iss":1,"aud":false})", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(SignRaw(R"({"alg":"RS256"})", c.claims, Private(), EVP_sha256()), RSAOnly(Public()), c.rules, kNow);
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want) << r.error().Message();
    }
  }
}

// A member named twice would be read as the last one by this parser and as
// the first by others: the token is refused, in the header as in the claims.
TEST(JWT, RepeatedMembersAndTheKid) {
  struct Case {
    std::string name, header, claims;
    Error want;
  };
  // In "exp twice" the first value is expired and the last is far ahead; the repeat is reported,
  // so neither reading decides. "alg twice" shows that equal values are refused as well.
  const std::vector<Case> cases = {
      {"sub twice", R"({"alg":"RS256"})", R"({"sub":"admin","sub":"m"})", ErrClaimsRepeatKey},
      {"exp twice", R"({"alg":"RS256"})", R"({"exp":1,"sub":"m","exp":9e9})", ErrClaimsRepeatKey},
      {"alg twice", R"({"alg":"RS256","alg":"RS256"})", R"({"sub":"m"})", ErrHeaderRepeatsKey},
      {"kid twice", R"({"alg":"RS256","kid":"a","kid":"b"})", R"({"sub":"m"})", ErrHeaderRepeatsKey},
      {"kid a number", R"({"alg":"RS256","kid":1})", R"({"sub":"m"})", ErrKidNotString},
      {"nested repeats are the claim's own business", R"({"alg":"RS256"})", R"({"sub":"m","x":{"a":1,"a":2}})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Parse(SignRaw(c.header, c.claims, Private(), EVP_sha256()), RSAOnly(Public()), {}, kNow);
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want) << r.error().Message();
    }
  }
  // The key function is told the kid, and the token verifies when any of
  // the keys it hands out does.
  std::optional<std::string> asked;
  // Did not sign the token and is handed out first, so Parse succeeds only if it goes on to the
  // second key after a mismatch.
  const Key other = PublicOf(RSAKey());
  auto r = Parse(
      *Sign("RS256", {{"sub", "m"}}, Private(), "key-2"),
      [&](std::string_view, std::optional<std::string_view> kid) -> Result<Keys> {
        // Copied into a string, because the view need not stay valid once Parse has returned.
        if (kid) asked = std::string(*kid);
        return Keys{other, Public()};
      },
      {}, kNow);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(asked, "key-2");
  EXPECT_EQ(boost::json::serialize(r->Header), R"({"alg":"RS256","kid":"key-2","typ":"JWT"})");
}

TEST(JWT, ExpiresAt) {
  // The leeway goes to ExpiresAt alone; Parse runs with default rules. The check inside is an
  // EXPECT because an ASSERT returns without a value, which a lambda with a result cannot do.
  auto at = [](std::string_view claims, seconds leeway) {
    auto t = Parse(SignRaw(R"({"alg":"RS256"})", claims, Private(), EVP_sha256()), RSAOnly(Public()), {}, kNow);
    EXPECT_TRUE(t);
    return ExpiresAt(*t, leeway);
  };
  EXPECT_EQ(at(R"({"exp":1000060})", seconds(0)), system_clock::time_point(seconds(1000060)));
  EXPECT_EQ(at(R"({"exp":1000060})", seconds(30)), system_clock::time_point(seconds(1000090)));
  // Without "exp" there is no expiry at all, rather than one at the epoch plus the leeway.
  EXPECT_EQ(at(R"({"sub":"m"})", seconds(30)), std::nullopt);
  // Past what the clock holds: as late as it goes, not a wrapped-around past.
  EXPECT_GT(at(R"({"exp":9e18})", seconds(0)), system_clock::time_point(seconds(4'000'000'000)));
}

// Three separate grounds: an algorithm name Sign does not offer, a key of the wrong type, and an
// RSA key that lacks its private half.
TEST(JWT, SignRefusesWhatItCannotSign) {
  EXPECT_EQ(Sign("HS256", {}, Private()).error(), ErrAlgUnavailable);
  EXPECT_EQ(Sign("RS256", {}, ECKey()).error(), ErrKeyInvalid);
  EXPECT_EQ(Sign("RS256", {}, Public()).error(), ErrKeyInvalid);
}

}  // namespace
}  // namespace qf::util::jwt
