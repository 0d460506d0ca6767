/*
 * Builds the set of RSA public keys and picks the ones that may verify a given token. ParseJWKS
 * turns each array entry into a NamedKey, leaves out those that are not RSA signing keys, and
 * passes the rest to KeySet::Of, which checks the list as a whole. KeySet::For then selects by kid
 * and algorithm, and its result has the type that jwt::Parse expects from its key function.
 */
#include "lib/util/jwt/keyset.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <memory>

#include <boost/json/value.hpp>

#include "lib/util/encoding/base64.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::util::jwt {

const Error ErrUnknownKid = Error::New("token is signed with an unknown key (kid)");

namespace {

// The same three names as rsaDigest in jwt.cpp. A name added here alone would load keys whose
// tokens are then refused with ErrAlgUnavailable.
bool isRSAAlg(std::string_view alg) { return alg == "RS256" || alg == "RS384" || alg == "RS512"; }

}  // namespace

Result<KeySet> KeySet::Of(std::vector<NamedKey> keys) {
  if (keys.empty()) return Error::New("keys: no RSA key");
  if (keys.size() > kMaxKeys) return Errorf("keys: more than {} keys", kMaxKeys);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    // Several keys may lack a kid; only given ones must differ. Comparing every pair stays cheap
    // because the size check above caps it at 64 * 63 / 2 = 2016 comparisons.
    if (!keys[i].kid) continue;
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[j].kid == keys[i].kid) return Errorf("keys: the kid {} is given twice", encoding::Quote(*keys[i].kid));
    }
  }
  KeySet set(std::move(keys));
  // Reads set.keys_ because keys has been moved from. For relies on this flag to decide whether a
  // token's kid counts at all.
  set.named_ = std::any_of(set.keys_.begin(), set.keys_.end(), [](const NamedKey& k) { return k.kid.has_value(); });
  return set;
}

bool KeySet::Same(const KeySet& other) const {
  if (keys_.size() != other.keys_.size()) return false;
  for (std::size_t i = 0; i < keys_.size(); ++i) {
    const NamedKey &a = keys_[i], &b = other.keys_[i];
    // EVP_PKEY_eq gives 0 for different keys and negative values when it cannot compare them, so
    // only 1 counts as equal.
    if (a.kid != b.kid || a.alg != b.alg || EVP_PKEY_eq(a.key.get(), b.key.get()) != 1) {
      // A failed comparison may leave entries in the thread's OpenSSL error queue, where a later
      // caller could take them for its own.
      ERR_clear_error();
      return false;
    }
  }
  return true;
}

// Take key A with kid "a" for RS256 and key B with neither. Kid "a" with RS256 gives A; "a" with
// RS512 gives an empty list, which verify reports as ErrKeyInvalid; "c" gives ErrUnknownKid; no
// kid with RS256 gives both. The keys returned share ownership, so they outlive the set.
Result<Keys> KeySet::For(std::string_view alg, std::optional<std::string_view> kid) const {
  Keys out;
  const auto fits = [alg](const NamedKey& k) { return !k.alg || *k.alg == alg; };
  if (kid && named_) {
    const auto it = std::find_if(keys_.begin(), keys_.end(), [&](const NamedKey& k) { return k.kid == *kid; });
    if (it == keys_.end()) return ErrUnknownKid;
    if (fits(*it)) out.push_back(it->key);
    return out;
  }
  for (const NamedKey& k : keys_) {
    if (fits(k)) out.push_back(k.key);
  }
  return out;
}

namespace {

using bignum = std::unique_ptr<BIGNUM, decltype(&BN_free)>;

// A base64url big-endian unsigned number, as a JWK writes "n" and "e".
Result<bignum> number(const boost::json::object& jwk, std::string_view name) {
  const auto* v = jwk.if_contains(name);
  if (v == nullptr || !v->is_string()) return Errorf("\"{}\" is missing or not a string", name);
  auto bytes = encoding::DecodeBase64URL(v->get_string());
  if (!bytes || bytes->empty()) return Errorf("\"{}\" is not base64url", name);
  // The usual exponent "AQAB" decodes to the bytes 1, 0, 1, which is 65537. The bytes are read as
  // unsigned, so the result cannot be negative and the zero test below is enough.
  bignum bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes->data()), static_cast<int>(bytes->size()), nullptr),
            BN_free);
  if (!bn || BN_is_zero(bn.get())) return Errorf("\"{}\" is not a positive number", name);
  return bn;
}

Result<Key> rsaPublicKey(const BIGNUM* n, const BIGNUM* e) {
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld || OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e) != 1) {
    ERR_clear_error();
    return Error::New("cannot build the key");
  }
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                 EVP_PKEY_CTX_free);
  EVP_PKEY* pkey = nullptr;
  // The && chain stops at the first failure, so a null params or ctx is not passed on. pkey is
  // used only when the whole chain succeeds.
  const bool ok = params && ctx && EVP_PKEY_fromdata_init(ctx.get()) == 1 &&
                  EVP_PKEY_fromdata(ctx.get(), &pkey, EVP_PKEY_PUBLIC_KEY, params.get()) == 1;
  ERR_clear_error();
  if (!ok) return Error::New("cannot build the key");
  // The deleter must be given, since EVP_PKEY is an incomplete type that shared_ptr cannot delete
  // by itself.
  return Key(pkey, EVP_PKEY_free);
}

// A member that is null counts as present and is an error. An empty string is kept as a value, so
// "kid":"" names a key.
Result<std::optional<std::string>> optionalString(const boost::json::object& jwk, std::string_view name) {
  const auto* v = jwk.if_contains(name);
  if (v == nullptr) return std::optional<std::string>();
  if (!v->is_string()) return Errorf("\"{}\" is not a string", name);
  return std::optional<std::string>(std::string(v->get_string()));
}

// One RSA JWK; none when the entry is no RSA signing key.
Result<std::optional<NamedKey>> rsaJWK(const boost::json::value& entry) {
  if (!entry.is_object()) return Error::New("not an object");
  const auto& jwk = entry.get_object();
  const auto* kty = jwk.if_contains("kty");
  if (kty == nullptr || !kty->is_string()) return Error::New("\"kty\" is missing or not a string");
  // The type and the use are settled before the other members are read, so an elliptic-curve or
  // encryption key is left out even when its "alg" or numbers would refuse an RSA signing key.
  if (kty->get_string() != "RSA") return std::optional<NamedKey>();
  auto use = optionalString(jwk, "use");
  if (!use) return use.error();
  if (*use && **use != "sig") return std::optional<NamedKey>();
  NamedKey k;
  auto kid = optionalString(jwk, "kid");
  if (!kid) return kid.error();
  k.kid = std::move(*kid);
  auto alg = optionalString(jwk, "alg");
  if (!alg) return alg.error();
  if (*alg && !isRSAAlg(**alg)) return Errorf("\"alg\" {} is not RS256, RS384 or RS512", encoding::Quote(**alg));
  k.alg = std::move(*alg);
  auto n = number(jwk, "n");
  if (!n) return n.error();
  auto e = number(jwk, "e");
  if (!e) return e.error();
  auto key = rsaPublicKey(n->get(), e->get());
  if (!key) return key.error();
  k.key = std::move(*key);
  return std::optional<NamedKey>(std::move(k));
}

}  // namespace

Result<KeySet> ParseJWKS(std::string_view text) {
  auto doc = encoding::json::Parse(text);
  if (!doc) return Errorf("JWKS: {}", doc.error());
  const auto* keys = doc->is_object() ? doc->get_object().if_contains("keys") : nullptr;
  if (keys == nullptr || !keys->is_array()) return Error::New("JWKS: no \"keys\" array");
  std::vector<NamedKey> out;
  const auto& list = keys->get_array();
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto k = rsaJWK(list[i]);
    // The index counts entries as they stand in the document, skipped ones included, as in: JWKS:
    // keys[2]: "n" is missing or not a string.
    if (!k) return Errorf("JWKS: keys[{}]: {}", i, k.error());
    if (*k) out.push_back(std::move(**k));
    // Stops at the 65th key, so a malformed entry after it is not reported; the error is the one
    // about too many keys.
    if (out.size() > kMaxKeys) break;  // refused by Of; no need to build the rest
  }
  // A document whose entries were all skipped fails here too, since Of refuses an empty list.
  auto set = KeySet::Of(std::move(out));
  if (!set) return Errorf("JWKS: {}", set.error());
  return set;
}

}  // namespace qf::util::jwt
