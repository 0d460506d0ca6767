/*
 * Checks how a KeySet picks keys for a token, how two sets compare, which sets are refused, and
 * how a JWKS document becomes a set. Tokens are signed with Sign and go through Parse, with From
 * turning a set into the key function, so selection and verification are tested together. Two key
 * pairs, made at first use, serve the tests.
 */
#include "lib/util/jwt/keyset.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/util/jwt/keys.hpp"

namespace qf::util::jwt {
namespace {

using namespace testing;

struct Pair {
  Key priv, pub;
};
// Two key pairs for the whole file: keys are slow to make.
const Pair& First() {
  // A lambda run on the spot, since the key is needed twice: as the private half and as the source
  // of the public one. The static keeps the result for later calls.
  static const Pair p = [] {
    Key k = RSAKey();
    return Pair{k, PublicOf(k)};
  }();
  return p;
}
const Pair& Second() {
  static const Pair p = [] {
    Key k = RSAKey();
    return Pair{k, PublicOf(k)};
  }();
  return p;
}

KeyFunc From(const KeySet& set) {
  // Holds a reference to the set, not a copy, so the set must outlive the returned function.
  return [&set](std::string_view alg, std::optional<std::string_view> kid) { return set.For(alg, kid); };
}

// Which key a token is checked with: by kid when the set names kids, else
// each key in turn.
TEST(KeySet, KidSelectsTheKey) {
  // An entry is key, kid, alg; an empty pair of braces leaves the kid or the alg unset.
  auto named = KeySet::Of({{First().pub, "one", {}}, {Second().pub, "two", {}}});
  ASSERT_TRUE(named);
  auto unnamed = KeySet::Of({{First().pub, {}, {}}, {Second().pub, {}, {}}});
  ASSERT_TRUE(unnamed);
  auto only = KeySet::Of({{First().pub, "one", "RS384"}});
  ASSERT_TRUE(only);
  struct Case {
    std::string name;
    // A reference, so the three sets above must live as long as the table does.
    const KeySet& set;
    Key signer;
    std::string alg, kid;
    Error want;
  };
  // A kid that names a key is binding: with "one" the second key is not tried, although it made
  // the signature. An unknown kid is an error of its own, not a reason to try all keys. In the
  // last row the signature is genuine, but the key is reserved for RS384.
  const std::vector<Case> cases = {
      {"kid of the signing key", *named, Second().priv, "RS256", "two", {}},
      {"kid of the other key", *named, Second().priv, "RS256", "one", ErrSignatureInvalid},
      {"unknown kid", *named, First().priv, "RS256", "three", ErrUnknownKid},
      {"no kid, two keys, the second signed", *named, Second().priv, "RS256", "", {}},
      {"no kid, two unnamed keys", *unnamed, Second().priv, "RS512", "", {}},
      {"a kid where no key has one: not looked at", *unnamed, Second().priv, "RS256", "whatever", {}},
      {"signed by neither", *unnamed, RSAKey(), "RS256", "", ErrSignatureInvalid},
      {"the key's own alg", *only, First().priv, "RS384", "one", {}},
      {"another alg than the key's", *only, First().priv, "RS256", "one", ErrKeyInvalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty kid in a row stands for a token without one.
    auto token = Sign(c.alg, {{"sub", "m"}}, c.signer, c.kid);
    ASSERT_TRUE(token);
    auto r = Parse(*token, From(c.set));
    if (!c.want) {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.want) << r.error().Message();
    }
  }
}

TEST(KeySet, Same) {
  auto a = KeySet::Of({{First().pub, "one", {}}, {Second().pub, "two", {}}});
  // The first row rebuilds a public key from its pair, a separate object with equal contents, so
  // Same has to compare contents and not pointers. In the last row count and kids agree and only
  // the second key differs.
  const struct {
    std::string name;
    std::vector<NamedKey> keys;
    bool same;
  } cases[] = {
      {"the same keys again", {{PublicOf(First().priv), "one", {}}, {Second().pub, "two", {}}}, true},
      {"another order", {{Second().pub, "two", {}}, {First().pub, "one", {}}}, false},
      {"another kid", {{First().pub, "uno", {}}, {Second().pub, "two", {}}}, false},
      {"an alg of its own", {{First().pub, "one", "RS256"}, {Second().pub, "two", {}}}, false},
      {"one key fewer", {{First().pub, "one", {}}}, false},
      {"another key", {{First().pub, "one", {}}, {First().pub, "two", {}}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = KeySet::Of(c.keys);
    ASSERT_TRUE(b);
    EXPECT_EQ(a->Same(*b), c.same);
  }
}

TEST(KeySet, RefusedSets) {
  EXPECT_FALSE(KeySet::Of({}));
  // The keys differ, so the shared kid alone is the ground for refusal.
  auto twice = KeySet::Of({{First().pub, "a", {}}, {Second().pub, "a", {}}});
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), "keys: the kid \"a\" is given twice");
  // One entry over the limit is refused; after pop_back exactly kMaxKeys remain and pass. That
  // also shows that the same key may be repeated when no kid is given.
  std::vector<NamedKey> many(kMaxKeys + 1, NamedKey{First().pub, {}, {}});
  EXPECT_FALSE(KeySet::Of(many));
  many.pop_back();
  EXPECT_TRUE(KeySet::Of(many));
}

// A key set document: RSA keys are taken with their kid, keys of other
// kinds left out, and anything unreadable refuses the whole document.
TEST(KeySet, JWKS) {
  const std::string a = JWK(First().pub, R"("kid":"a","use":"sig","alg":"RS256")");
  const std::string b = JWK(Second().pub, R"("kid":"b")");
  const std::string ec = R"({"kty":"EC","kid":"e","crv":"P-256","x":"AA","y":"AA"})";
  // An RSA key that could be read, left out for its "use" alone.
  const std::string enc = JWK(Second().pub, R"("kid":"x","use":"enc")");
  struct Case {
    std::string name, doc;
    std::vector<std::string> kids;  // empty: refused
  };
  // Leaving keys out is fine only while one remains, hence the refusal of a document with just an
  // EC key. "AA" decodes to a single zero byte, a modulus of zero, and "AQAB" to the bytes 1, 0,
  // 1, which is 65537.
  const std::vector<Case> cases = {
      {"two RSA keys", R"({"keys":[)" + a + "," + b + "]}", {"a", "b"}},
      {"an EC key and an encryption key left out", R"({"keys":[)" + ec + "," + a + "," + enc + "]}", {"a"}},
      {"no kid", R"({"keys":[)" + JWK(First().pub) + "]}", {""}},
      {"only an EC key", R"({"keys":[)" + ec + "]}", {}},
      {"empty", R"({"keys":[]})", {}},
      {"no keys member", R"({"key":[]})", {}},
      {"not JSON", R"({"keys":[)", {}},
      {"keys not an array", R"({"keys":{}})", {}},
      {"an entry not an object", R"({"keys":[1]})", {}},
      {"no kty", R"({"keys":[{"n":"AQ","e":"AQAB"}]})", {}},
      {"no n", R"({"keys":[{"kty":"RSA","e":"AQAB"}]})", {}},
      {"n not base64url", R"({"keys":[{"kty":"RSA","n":"a+b/","e":"AQAB"}]})", {}},
      {"n zero", R"({"keys":[{"kty":"RSA","n":"AA","e":"AQAB"}]})", {}},
      {"e empty", R"({"keys":[{"kty":"RSA","n":"AQAB","e":""}]})", {}},
      {"kid a number", R"({"keys":[)" + JWK(First().pub, R"("kid":7)") + "]}", {}},
      {"alg of another family", R"({"keys":[)" + JWK(First().pub, R"("alg":"PS256")") + "]}", {}},
      {"kid twice", R"({"keys":[)" + a + "," + JWK(Second().pub, R"("kid":"a")") + "]}", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = ParseJWKS(c.doc);
    if (c.kids.empty()) {
      ASSERT_FALSE(set);
      // Searching backwards from position 0 can match only at the start, so this checks the
      // prefix.
      EXPECT_EQ(set.error().Message().rfind("JWKS: ", 0), 0u) << set.error().Message();
      continue;
    }
    ASSERT_TRUE(set) << set.error().Message();
    std::vector<std::string> kids;
    // A key without a kid is listed as "", so one unnamed key gives {""}, distinct from the empty
    // list that marks a refusal.
    for (const auto& k : set->Entries()) kids.push_back(k.kid.value_or(""));
    EXPECT_EQ(kids, c.kids);
  }
  // The keys built from the numbers are the keys: tokens of both verify.
  auto set = ParseJWKS(R"({"keys":[)" + a + "," + b + "]}");
  ASSERT_TRUE(set);
  // Compared with 1 because EVP_PKEY_eq also has negative results, which would count as true.
  EXPECT_EQ(EVP_PKEY_eq(set->Entries()[0].key.get(), First().pub.get()), 1);
  EXPECT_TRUE(Parse(*Sign("RS256", {{"sub", "m"}}, First().priv, "a"), From(*set)));
  // No kid is sent, so the search has to get past the first key, which is limited to RS256, to the
  // second, which has no alg of its own.
  EXPECT_TRUE(Parse(*Sign("RS512", {{"sub", "m"}}, Second().priv), From(*set)));
  // Right key and right kid, but the document gives "a" the alg RS256, so RS512 is refused.
  EXPECT_EQ(Parse(*Sign("RS512", {{"sub", "m"}}, First().priv, "a"), From(*set)).error(), ErrKeyInvalid);
}

}  // namespace
}  // namespace qf::util::jwt
