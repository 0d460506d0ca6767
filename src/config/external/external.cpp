/*
 * Maps the "external" section of config.json onto its records through one field table per type,
 * then reads and checks the files those records name. Each table is a function-local static, built
 * at the first call and shared afterwards. LoadCredentials expects a record that is already filled
 * in: it handles the gRPC tls section first and Redis second, and the first error ends the walk.
 * What the helpers read goes back into the same record, so the PEM texts and the password sit
 * beside the paths they came from.
 */
#include "config/external/external.hpp"

#include <memory>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "lib/configuration/util.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::app::config::external {

namespace util = qf::util;

using qf::configuration::Field;
using qf::configuration::Table;

namespace {
// Serves a record whose only settings are a network and an address; R must have members with
// exactly these names.
template <class R>
Table Backend(std::string_view name) {
  return Table::Of<R>(name, {
      Field::Member<&R::Network>("Network", "network"),
      Field::Member<&R::Address>("Address", "address"),
  });
}
}  // namespace

// CA, Cert and Key have no entry here because loadTLS fills them from the files.
const Table& ConfigFields(std::type_identity<TLS>) {
  static const Table t = Table::Of<TLS>("TLS", {
      Field::Member<&TLS::CAFile>("CAFile", "caFile"),
      Field::Member<&TLS::CertFile>("CertFile", "certFile"),
      Field::Member<&TLS::KeyFile>("KeyFile", "keyFile"),
      Field::Member<&TLS::ServerName>("ServerName", "serverName"),
  });
  return t;
}
const Table& ConfigFields(std::type_identity<GRPC>) {
  static const Table t = Table::Of<GRPC>("GRPC", {
      Field::Member<&GRPC::Network>("Network", "network"),
      Field::Member<&GRPC::Address>("Address", "address"),
      Field::Member<&GRPC::MaxConcurrentCalls>("MaxConcurrentCalls", "maxConcurrentCalls"),
      Field::Member<&GRPC::CallTimeout>("CallTimeout", "callTimeout"),
      Field::Member<&GRPC::TLS>("TLS", "tls"),
      Field::Member<&GRPC::TraceContext>("TraceContext", "traceContext"),
  });
  return t;
}
const Table& ConfigFields(std::type_identity<Kafka>) {
  static const Table t = Backend<Kafka>("Kafka");
  return t;
}
const Table& ConfigFields(std::type_identity<RedisCluster>) {
  static const Table t = Table::Of<RedisCluster>("RedisCluster", {
      Field::Member<&RedisCluster::Addresses>("Addresses", "addresses"),
  });
  return t;
}
const Table& ConfigFields(std::type_identity<RedisSentinel>) {
  static const Table t = Table::Of<RedisSentinel>("RedisSentinel", {
      Field::Member<&RedisSentinel::MasterName>("MasterName", "masterName"),
      Field::Member<&RedisSentinel::Addresses>("Addresses", "addresses"),
      Field::Member<&RedisSentinel::Password>("Password", "password", {.secret = true}),
  });
  return t;
}
// PasswordFile is a path and so not marked secret, unlike Password. The default for Routing must
// stay one of the values loadRedis accepts.
const Table& ConfigFields(std::type_identity<Redis>) {
  static const Table t = Table::Of<Redis>("Redis", {
      Field::Member<&Redis::Network>("Network", "network"),
      Field::Member<&Redis::Address>("Address", "address"),
      Field::Member<&Redis::Username>("Username", "username"),
      Field::Member<&Redis::Password>("Password", "password", {.secret = true}),
      Field::Member<&Redis::PasswordFile>("PasswordFile", "passwordFile"),
      Field::Member<&Redis::TLS>("TLS", "tls"),
      Field::Member<&Redis::Cluster>("Cluster", "cluster"),
      Field::Member<&Redis::Sentinel>("Sentinel", "sentinel"),
      Field::Member<&Redis::Routing>("Routing", "routing", {.def = "broadcast"}),
  });
  return t;
}
const Table& ConfigFields(std::type_identity<External>) {
  static const Table t = Table::Of<External>("External", {
      Field::Member<&External::GRPC>("GRPC", "grpc"),
      Field::Member<&External::Kafka>("Kafka", "kafka"),
      Field::Member<&External::Redis>("Redis", "redis"),
  });
  return t;
}

namespace {

using bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using x509 = std::unique_ptr<X509, decltype(&X509_free)>;
using pkey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// The BIO reads the string's bytes in place without copying them, so `pem` must outlive it and
// stay unchanged; do not pass a temporary.
bio memory(const std::string& pem) { return bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free); }

// An encrypted key is refused instead of asking a terminal for its
// passphrase.
int noPassphrase(char*, int, int, void*) { return 0; }

// A file's text; the error names the setting and the file.
Result<std::string> readSetting(std::string_view setting, const std::string& path) {
  auto text = qf::configuration::ReadFile(path);
  if (!text) return Errorf("Config: {}: {}", setting, text.error());
  return text;
}

// Reads the PEM files of one tls section (`at` is its key path) and checks
// that the certificates and the key parse and belong together.
Error loadTLS(std::string_view at, TLS& tls) {
  // Comparing the two emptiness flags lets both-set and both-empty through. With certFile set and
  // keyFile empty, the message names certFile as the one that is set.
  if (tls.CertFile.empty() != tls.KeyFile.empty()) {
    return Errorf("Config: {}.certFile and {}.keyFile go together; only {} is set", at, at,
                  tls.CertFile.empty() ? "keyFile" : "certFile");
  }
  if (!tls.CAFile.empty()) {
    auto ca = readSetting(std::string(at) + ".caFile", tls.CAFile);
    if (!ca) return ca.error();
    auto in = memory(*ca);
    // Parsing the first certificate only proves that the file holds one; the whole text is kept in
    // tls.CA, further certificates included.
    x509 first(PEM_read_bio_X509(in.get(), nullptr, noPassphrase, nullptr), X509_free);
    // A failed parse leaves entries in this thread's OpenSSL error queue, where a later TLS call
    // could take them for its own failure.
    ERR_clear_error();
    if (!first) return Errorf("Config: {}.caFile {}: no PEM certificate in it", at, tls.CAFile);
    tls.CA = std::move(*ca);
  }
  // keyFile is empty here too, by the first check, so a section with only a CA or a server name is
  // complete.
  if (tls.CertFile.empty()) return {};
  auto cert = readSetting(std::string(at) + ".certFile", tls.CertFile);
  if (!cert) return cert.error();
  auto key = readSetting(std::string(at) + ".keyFile", tls.KeyFile);
  if (!key) return key.error();
  auto certIn = memory(*cert);
  // The first certificate in the file is taken as the leaf, so a chain must begin with the one the
  // key belongs to.
  x509 leaf(PEM_read_bio_X509(certIn.get(), nullptr, noPassphrase, nullptr), X509_free);
  auto keyIn = memory(*key);
  pkey priv(PEM_read_bio_PrivateKey(keyIn.get(), nullptr, noPassphrase, nullptr), EVP_PKEY_free);
  // The pair is compared only when both parsed, since neither pointer may be null in that call.
  // Keeping the outcome in a variable lets the error queue be cleared once, ahead of all three
  // returns.
  const bool pair = leaf && priv && X509_check_private_key(leaf.get(), priv.get()) == 1;
  ERR_clear_error();
  if (!leaf) return Errorf("Config: {}.certFile {}: no PEM certificate in it", at, tls.CertFile);
  // An encrypted key ends up here as well, because noPassphrase supplies an empty passphrase and
  // the parse fails.
  if (!priv) return Errorf("Config: {}.keyFile {}: no unencrypted PEM private key in it", at, tls.KeyFile);
  if (!pair) return Errorf("Config: {}.keyFile {} is not the key of the certificate in {}", at, tls.KeyFile, tls.CertFile);
  // certIn and keyIn still point into these strings, so the moves must come after the last read
  // from either.
  tls.Cert = std::move(*cert);
  tls.Key = std::move(*key);
  return {};
}

// A file written by `echo` or an editor ends in a line end that is no
// part of the password.
std::string withoutLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The password file is read before the other checks because the username rule needs the final
// password, whichever source it came from.
Error loadRedis(Redis& redis) {
  if (!redis.PasswordFile.empty()) {
    // Two sources of one secret: which one an operator meant is a guess,
    // and a wrong guess shows only as refused connections.
    if (!redis.Password.empty()) {
      return Error::New(
          "Config: external.redis.password and external.redis.passwordFile are both set; set one of them");
    }
    auto text = readSetting("external.redis.passwordFile", redis.PasswordFile);
    if (!text) return text.error();
    redis.Password = withoutLineEnd(std::move(*text));
    // A file of nothing but line ends counts as empty: "\r\n" is stripped to "". Spaces are kept
    // as part of the password.
    if (redis.Password.empty()) return Errorf("Config: external.redis.passwordFile {} is empty", redis.PasswordFile);
  }
  // An empty routing passes and behaves as broadcast, since MemberRouting() is true only for
  // "member".
  if (!redis.Routing.empty() && redis.Routing != kRoutingBroadcast && redis.Routing != kRoutingMember) {
    return Errorf("Config: external.redis.routing {}: neither {} nor {}", util::encoding::Quote(redis.Routing),
                  kRoutingBroadcast, kRoutingMember);
  }
  if (redis.IsCluster() && redis.IsSentinel()) {
    return Error::New(
        "Config: external.redis.cluster.addresses and external.redis.sentinel.addresses are both set; set one of them");
  }
  if (redis.IsSentinel() && redis.Sentinel.MasterName.empty()) {
    return Error::New("Config: external.redis.sentinel.addresses is set without external.redis.sentinel.masterName");
  }
  if (!redis.Username.empty() && redis.Password.empty()) {
    return Error::New("Config: external.redis.username is set without a password (password or passwordFile)");
  }
  if (redis.TLS) return loadTLS("external.redis.tls", *redis.TLS);
  return {};
}

}  // namespace

// Call this once per record: the password file's text lands in Password, so a second call would
// find both settings filled and refuse them. After an error the record may be partly filled, for
// example with the gRPC texts in place when Redis fails. Kafka names no files, so it has nothing
// to load.
Error LoadCredentials(External& external) {
  if (external.GRPC && external.GRPC->TLS) {
    if (Error err = loadTLS("external.grpc.tls", *external.GRPC->TLS)) return err;
  }
  if (external.Redis) return loadRedis(*external.Redis);
  return {};
}

}  // namespace qf::app::config::external
