/*
 * Maps the configuration sections to their keys, checks the admin address against the member
 * listener's and turns key files into OpenSSL keys. LoadKeys reads a private and a public key file
 * from one directory and fills the Config once the two match; LoadVerifyKeys reads a file of
 * public keys alone. Both go through ParseKeyFile, which puts the path in front of a parse error.
 * Failed attempts are wiped from OpenSSL's error queue, so that they don't turn up as the reason
 * for a later failure.
 */
#include "config/config.hpp"

#include <openssl/bio.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "lib/configuration/util.hpp"
#include "lib/files/files.hpp"
#include "lib/net/address.hpp"
#include "lib/util/encoding/json/members.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::app::config {

using qf::configuration::Field;
using qf::configuration::Table;

const Error ErrKeyMustBePEMEncoded = Error::New("Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key");
const Error ErrNotRSAPrivateKey = Error::New("Key is not a valid RSA private key");
const Error ErrNotRSAPublicKey = Error::New("Key is not a valid RSA public key");

const Table& ConfigFields(std::type_identity<Admin>) {
  // Built on the first call and shared by reference afterwards; the language makes this
  // initialisation safe across threads.
  static const Table t = Table::Of<Admin>("Admin", {
      Field::Member<&Admin::Address>("Address", "address"),
      Field::Member<&Admin::DrainDelay>("DrainDelay", "drainDelay"),
  });
  return t;
}

const Table& ConfigFields(std::type_identity<MemberToken>) {
  static const Table t = Table::Of<MemberToken>("MemberToken", {
      Field::Member<&MemberToken::Issuer>("Issuer", "issuer"),
      Field::Member<&MemberToken::Audience>("Audience", "audience"),
      Field::Member<&MemberToken::RequireExp>("RequireExp", "requireExp"),
      Field::Member<&MemberToken::Leeway>("Leeway", "leeway"),
      Field::Member<&MemberToken::CloseAtExpiry>("CloseAtExpiry", "closeAtExpiry"),
      Field::Member<&MemberToken::KeyCheckInterval>("KeyCheckInterval", "keyCheckInterval"),
  });
  return t;
}

const Table& ConfigFields(std::type_identity<Config>) {
  static const Table t = Table::Of<Config>("Config", {
      Field::Member<&Config::ServerHandler>("ServerHandler", "serverHandler"),
      Field::Member<&Config::External>("External", "external"),
      Field::Member<&Config::Admin>("Admin", "admin"),
      Field::Member<&Config::MemberToken>("MemberToken", "memberToken"),
  });
  return t;
}

// Returns the address unchanged once checked, or an empty string, which is no error, when none is
// configured. Only ports are compared: two different hosts with port 8080 on both sides are still
// refused.
Result<std::string> AdminAddress(const Config& cfg) {
  if (!cfg.Admin || cfg.Admin->Address.empty()) return std::string();
  const std::string& address = cfg.Admin->Address;
  std::string_view why;
  const auto admin = net::SplitHostPort(address, why);
  if (!admin) return Errorf("Config: admin.address {}: {}", util::encoding::Quote(address), why);
  const auto adminPort = net::ParsePort(admin->port);
  if (!adminPort) return Errorf("Config: admin.address {}: unknown port", util::encoding::Quote(address));
  // Port 0 takes a free port, which can never be the members' one.
  if (*adminPort == 0 || !cfg.ServerHandler) return address;
  const qf::server::ConnectionHandlers& listener = cfg.ServerHandler->Web.Socket.Server.Connection;
  const std::string& network = listener.Network;
  // Any other network, a Unix socket for instance, has no TCP port to collide with.
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return address;
  const auto member = net::SplitHostPort(listener.Address, why);
  if (!member) return address;  // the member listener reports its own address
  const auto memberPort = net::ParsePort(member->port);
  if (memberPort && *memberPort == *adminPort) {
    return Errorf(
        "Config: admin.address {} uses port {} of the member listener (serverHandler.address {}); the admin "
        "listener needs a port of its own",
        util::encoding::Quote(address), *adminPort, util::encoding::Quote(listener.Address));
  }
  return address;
}

namespace {

// Takes over the caller's reference. Null is allowed: the Key then tests false, and EVP_PKEY_free
// ignores null.
Key Own(EVP_PKEY* k) { return Key(k, EVP_PKEY_free); }

// The reason OpenSSL left on its error queue, which is then cleared.
std::string OpenSSLReason() {
  // The newest entry of the queue is used, not the oldest. With an empty queue the fallback text
  // below keeps the message from ending without a reason.
  const unsigned long code = ERR_peek_last_error();
  std::string why;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    why = buf;
  }
  ERR_clear_error();
  return why.empty() ? "malformed DER" : why;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// The BIO refers to the bytes of `pem` without copying them, so the text must outlive it.
Bio memoryBio(std::string_view pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free); }

// The DER bytes of the next PEM block; none after the last one.
std::optional<std::string> NextPEMBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  std::optional<std::string> der;
  // Copied into the string first, because the buffer OpenSSL allocated is freed a few lines below.
  if (ok == 1 && data) der.emplace(reinterpret_cast<const char*>(data), static_cast<std::size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  // Running out of blocks counts as an error for OpenSSL too, so even an ordinary end of the text
  // leaves an entry to clear.
  ERR_clear_error();
  return der;
}

// The DER bytes of the first PEM block.
Result<std::string> FirstPEMBlock(std::string_view pem) {
  Bio bio = memoryBio(pem);
  if (!bio) return ErrKeyMustBePEMEncoded;
  auto der = NextPEMBlock(bio.get());
  if (!der) return ErrKeyMustBePEMEncoded;
  return std::move(*der);
}

// A PKCS #1 RSAPrivateKey; the whole input must be the key.
Key ParsePKCS1(const std::string& der) {
  EVP_PKEY* pkey = nullptr;
  // "type-specific" limits the decoder to the PKCS #1 layout; a PKCS #8 key fails here and is left
  // to the caller's second attempt.
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&pkey, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (!ctx) return nullptr;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t left = der.size();
  const int ok = OSSL_DECODER_from_data(ctx, &p, &left);
  OSSL_DECODER_CTX_free(ctx);
  ERR_clear_error();
  // Owned before the checks, so that a key refused for leftover bytes is still freed.
  Key key = Own(pkey);
  if (ok != 1 || left != 0) return nullptr;
  return key;
}

}  // namespace

// The PEM label plays no part: the bytes are tried as PKCS #1 and then as PKCS #8. When both fail,
// the error reported is that of the PKCS #8 attempt.
Result<Key> ParseRSAPrivateKeyFromPEM(std::string_view pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return der.error();
  if (Key k = ParsePKCS1(*der)) return k;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
  if (!info) return Errorf("x509: failed to parse private key: {}", OpenSSLReason());
  // d2i moves p past what it consumed. With 1200 bytes of key and 3 more behind them, p stops at
  // 1200, short of 1203, and the input is refused.
  const bool whole = p == reinterpret_cast<const unsigned char*>(der->data()) + der->size();
  Key key = Own(EVP_PKCS82PKEY(info));
  PKCS8_PRIV_KEY_INFO_free(info);
  if (!whole) return Error::New("x509: trailing data after PKCS#8 private key");
  if (!key) return Errorf("x509: failed to parse private key: {}", OpenSSLReason());
  // PKCS #8 carries other kinds of key as well; an EC key, for example, parses without error and
  // is turned away here.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return ErrNotRSAPrivateKey;
  return key;
}

namespace {

// One PEM block's DER as a SubjectPublicKeyInfo or else a certificate,
// whose key must be RSA.
Result<Key> ParseRSAPublicKeyDER(const std::string& der) {
  const auto* begin = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = begin + der.size();
  const unsigned char* p = begin;
  Key key = Own(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  // A public key with bytes left over also goes on to the certificate attempt. The first key is
  // dropped and p set back to the start, since d2i may have moved it.
  if (!key || p != end) {
    key.reset();
    ERR_clear_error();
    p = begin;
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), X509_free);
    if (!cert) return Errorf("x509: failed to parse certificate: {}", OpenSSLReason());
    if (p != end) return Error::New("x509: trailing data after certificate");
    // X509_get_pubkey hands out a reference of its own, so the key survives the certificate, which
    // is freed at the end of this block.
    key = Own(X509_get_pubkey(cert.get()));
    if (!key) return Errorf("x509: failed to parse certificate public key: {}", OpenSSLReason());
  }
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return ErrNotRSAPublicKey;
  return key;
}

// Every PEM block, in order; an error for the first that is no RSA public
// key names its place when there is more than one.
Result<util::jwt::KeySet> ParsePEMBundle(std::string_view pem) {
  Bio bio = memoryBio(pem);
  if (!bio) return ErrKeyMustBePEMEncoded;
  std::vector<util::jwt::NamedKey> keys;
  while (auto der = NextPEMBlock(bio.get())) {
    auto key = ParseRSAPublicKeyDER(*der);
    // After two good keys a bad third is reported as "PEM block 3". A bad first block gets no
    // number, as `keys` is still empty.
    if (!key) return keys.empty() ? key.error() : Errorf("PEM block {}: {}", keys.size() + 1, key.error());
    keys.push_back({std::move(*key), std::nullopt, std::nullopt});
    // The check comes after the push, so an oversized bundle reaches KeySet::Of with kMaxKeys + 1
    // keys, one more than a full one, and the remaining blocks are not parsed.
    if (keys.size() > util::jwt::kMaxKeys) break;
  }
  if (keys.empty()) return ErrKeyMustBePEMEncoded;
  return util::jwt::KeySet::Of(std::move(keys));
}

}  // namespace

Result<Key> ParseRSAPublicKeyFromPEM(std::string_view pem) {
  auto der = FirstPEMBlock(pem);
  if (!der) return der.error();
  return ParseRSAPublicKeyDER(*der);
}

Result<util::jwt::KeySet> ParseVerifyKeys(std::string_view text) {
  // The first character after white space decides: a brace means a JSON key set, anything else is
  // read as PEM. Trimming serves this test alone; the parser gets the whole text.
  if (util::encoding::json::TrimSpace(text).starts_with('{')) return util::jwt::ParseJWKS(text);
  return ParsePEMBundle(text);
}

namespace {

// A key file read with `read` and parsed with `parse`; the path is joined
// lexically, the directory used as given. An error names the file.
template <class Read, class Parse>
auto ParseKeyFile(const std::string& path, Read read, Parse parse) -> decltype(parse(std::string_view())) {
  auto text = read(path);
  if (!text) return text.error();  // names the file already
  auto key = parse(*text);
  if (!key) return Errorf("{}: {}", path, key.error());
  return key;
}

}  // namespace

// No private key is read here, so unlike LoadKeys this cannot tell whether the keys still match
// the signing key.
Result<util::jwt::KeySet> LoadVerifyKeys(const std::string& path) {
  return ParseKeyFile(
      path, [](const std::string& p) { return files::ReadRegularFile(p, kMaxPublicKeyFileBytes); }, ParseVerifyKeys);
}

// `cfg` is written only after both files have parsed and matched; on an error it stays as it was.
Error LoadKeys(const std::string& dir, Config& cfg) {
  const std::string privatePath = qf::configuration::JoinPath(dir, kPrivateKeyFile);
  auto sign = ParseKeyFile(privatePath, qf::configuration::ReadFile, ParseRSAPrivateKeyFromPEM);
  if (!sign) return sign.error();
  const std::string publicPath = qf::configuration::JoinPath(dir, kPublicKeyFile);
  auto verify = ParseKeyFile(publicPath, qf::configuration::ReadFile, ParseVerifyKeys);
  if (!verify) return verify.error();
  // Members' tokens are checked with the public keys: a private key that
  // is none of theirs signs tokens that are all refused.
  const auto& entries = verify->Entries();
  // One match is enough: with two public keys in the file, the private key may belong to either.
  // EVP_PKEY_eq answers 0 for different keys but negative values for different types or
  // unsupported comparisons, hence the test for exactly 1.
  const bool paired = std::any_of(entries.begin(), entries.end(), [&](const util::jwt::NamedKey& k) {
    return EVP_PKEY_eq(sign->get(), k.key.get()) == 1;
  });
  ERR_clear_error();
  if (!paired) {
    return Errorf("Config: the private key {} and the public key {} are not one key pair", privatePath, publicPath);
  }
  cfg.SignKey = std::move(*sign);
  // Moves the set that `entries` refers to, so `entries` must not be used from here on.
  cfg.VerifyKeys = std::make_shared<const util::jwt::KeySet>(std::move(*verify));
  cfg.VerifyKeyFile = publicPath;
  return {};
}

}  // namespace qf::app::config
