#pragma once
// The configuration record: config.json plus the two RSA keys the entry
// loads from the configuration directory.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include <openssl/evp.h>

#include "config/external/external.hpp"
#include "gateway/rpc/settings/rpc-settings.hpp"
#include "lib/configuration/fields.hpp"
#include "lib/util/errors/error.hpp"
#include "lib/util/jwt/keyset.hpp"

namespace qf::app::config {

// An OpenSSL key, freed with EVP_PKEY_free. Shared: the member servlet
// holds the same keys as the configuration.
using Key = std::shared_ptr<EVP_PKEY>;

// The operators' listener: metrics, health and readiness over plain HTTP.
struct Admin {
  // "host:port"; empty: no admin listener.
  std::string Address;
  // How long /readyz answers 503 after the first stop signal while the
  // members are still served; zero or less: the drain starts at once.
  std::chrono::nanoseconds DrainDelay{0};
};

// What a member token must show beyond a valid signature, and what
// happens when it expires; every setting is off at its zero value.
struct MemberToken {
  // Non-empty: the token's "iss" must be this string.
  std::string Issuer;
  // Non-empty: the token's "aud" must be this string or an array holding it.
  std::string Audience;
  // A token without "exp" is refused.
  bool RequireExp = false;
  // Clock skew allowed for "exp", "nbf" and "iat" (whole seconds count).
  std::chrono::nanoseconds Leeway{0};
  // A session is closed (1008 "token expired") once its token's "exp" plus
  // the leeway has passed.
  bool CloseAtExpiry = false;
  // How often the public key file is looked at again; zero or less: once
  // a minute.
  std::chrono::nanoseconds KeyCheckInterval{0};
};

struct Config {
  // "serverHandler"; absent when the key is missing.
  std::unique_ptr<qf::gateway::rpc::settings::ServerHandlers> ServerHandler;
  // "external"; absent when the key is missing.
  std::unique_ptr<external::External> External;
  // "admin"; absent when the key is missing, and then there is no admin
  // listener.
  std::unique_ptr<config::Admin> Admin;
  // "memberToken"; absent when the key is missing: no rules beyond the
  // signature and the time claims.
  std::unique_ptr<config::MemberToken> MemberToken;
  // Never from the file: filled from the key files. The public key file
  // is kept by name, to be looked at again while serving.
  std::shared_ptr<const util::jwt::KeySet> VerifyKeys;
  std::string VerifyKeyFile;
  Key SignKey;
};

const qf::configuration::Table& ConfigFields(std::type_identity<Admin>);
const qf::configuration::Table& ConfigFields(std::type_identity<MemberToken>);
const qf::configuration::Table& ConfigFields(std::type_identity<Config>);

// The admin listener's address, or empty when it is off; an error when it
// is set but unusable: no "host:port", or the member listener's port.
Result<std::string> AdminAddress(const Config& cfg);

// Key file names inside the configuration directory.
inline constexpr std::string_view kPrivateKeyFile = "quenFall-private.key";
inline constexpr std::string_view kPublicKeyFile = "quenFall-public.pem";

// Key files the gateway cannot use: no PEM key of a known form, or a key
// that is not RSA.
extern const Error ErrKeyMustBePEMEncoded;
extern const Error ErrNotRSAPrivateKey;
extern const Error ErrNotRSAPublicKey;

// Reads the private key file and then the public key file from `dir` (as
// given: no expansion) into the record. Every error names its file; a
// private key that is the other half of none of the public keys is
// refused, naming both files.
Error LoadKeys(const std::string& dir, Config& cfg);

// The public key file's largest size.
inline constexpr std::size_t kMaxPublicKeyFileBytes = 1 << 20;

// The verification keys of a public key file's text: a JSON Web Key Set
// when it begins with "{" (white space aside), else every PEM block in
// order, each a public key or certificate as ParseRSAPublicKeyFromPEM takes
// it. PEM keys have no kid.
Result<util::jwt::KeySet> ParseVerifyKeys(std::string_view text);

// Reads and parses the public key file again while serving (a regular file
// only, opened without waiting: files::ReadRegularFile); an error names the
// file. Blocking: off the loops only.
Result<util::jwt::KeySet> LoadVerifyKeys(const std::string& path);

// The first PEM block of `pem`, whatever its label, as a PKCS #1 or else
// PKCS #8 RSA private key.
Result<Key> ParseRSAPrivateKeyFromPEM(std::string_view pem);
// The first PEM block of `pem` as an X.509 SubjectPublicKeyInfo or else a
// certificate, whose key must be RSA.
Result<Key> ParseRSAPublicKeyFromPEM(std::string_view pem);

}  // namespace qf::app::config
