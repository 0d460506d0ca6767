#pragma once
// Keys and hand-made tokens for the token tests: what a token issuer (or an
// attacker) could put together, signed without the code under test.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/encoding/base64.hpp"
#include "lib/util/jwt/jwt.hpp"

namespace qf::util::jwt::testing {

inline Key Own(EVP_PKEY* k) { return Key(k, EVP_PKEY_free); }

inline Key RSAKey(unsigned bits = 2048) { return Own(EVP_RSA_gen(bits)); }

inline Key ECKey() { return Own(EVP_EC_gen("P-256")); }

// The public half of a key pair, as the gateway holds it.
inline Key PublicOf(const Key& k) {
  unsigned char* der = nullptr;
  const int n = i2d_PUBKEY(k.get(), &der);
  const unsigned char* p = der;
  Key pub = Own(d2i_PUBKEY(nullptr, &p, n));
  OPENSSL_free(der);
  return pub;
}

// The public key as a PEM text, as the gateway's key file holds it.
inline std::string PublicPEM(const Key& k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PUBKEY(bio.get(), k.get());
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

inline std::string B64(std::string_view s) { return encoding::EncodeBase64URL(s); }

// One of the key's RSA numbers ("n", "e") as a JWK writes it.
inline std::string JWKNumber(const Key& k, const char* param) {
  BIGNUM* bn = nullptr;
  EVP_PKEY_get_bn_param(k.get(), param, &bn);
  std::string bytes(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(bytes.data()));
  BN_free(bn);
  return B64(bytes);
}

// The public half of an RSA key as a JWK object's text; `extra` goes in
// as further members (`"kid":"a"` and the like).
inline std::string JWK(const Key& k, std::string_view extra = {}) {
  std::string out = R"({"kty":"RSA","n":")" + JWKNumber(k, OSSL_PKEY_PARAM_RSA_N) + R"(","e":")" +
                    JWKNumber(k, OSSL_PKEY_PARAM_RSA_E) + "\"";
  if (!extra.empty()) out += "," + std::string(extra);
  return out + "}";
}

// header.claims as given, signed with `md` and `padding` (RSA keys) or as
// the key type signs (EC keys).
inline std::string SignRaw(std::string_view header, std::string_view claims, const Key& key, const EVP_MD* md,
                           int padding = RSA_PKCS1_PADDING) {
  const std::string input = B64(header) + "." + B64(claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, key.get());
  if (EVP_PKEY_get_base_id(key.get()) == EVP_PKEY_RSA) EVP_PKEY_CTX_set_rsa_padding(pctx, padding);
  std::size_t n = 0;
  EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::vector<unsigned char> sig(n);
  EVP_DigestSign(ctx.get(), sig.data(), &n, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  return input + "." + B64(std::string_view(reinterpret_cast<const char*>(sig.data()), n));
}

// An HMAC token whose secret is `secret`.
inline std::string SignHMAC(std::string_view header, std::string_view claims, std::string_view secret) {
  const std::string input = B64(header) + "." + B64(claims);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(input.data()),
       input.size(), mac, &len);
  return input + "." + B64(std::string_view(reinterpret_cast<const char*>(mac), len));
}

}  // namespace qf::util::jwt::testing
