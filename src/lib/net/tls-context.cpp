#include "lib/net/tls-context.hpp"

#include <cstring>
#include <string_view>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "lib/files/files.hpp"

namespace qf::net {

namespace {

constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

// TLS 1.2 suites for clients without TLS 1.3: forward secrecy and AEAD only.
constexpr const char* kTls12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// The reason of the earliest error OpenSSL queued, and an empty queue.
std::string sslReason() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  if (r) return r;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

SslCtxPtr wrap(SSL_CTX* ctx) { return SslCtxPtr(ctx, &SSL_CTX_free); }

// A key file under a pass phrase must fail, not ask the terminal for one.
int noPassword(char*, int, int, void*) { return 0; }

// The client's list must offer http/1.1; a client that offers no ALPN at
// all is served too.
int selectHttp11(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                 void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (n == kAlpnHttp11[0] && std::memcmp(in + i + 1, kAlpnHttp11 + 1, n) == 0) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

// What every context of ours shares.
void common(SSL_CTX* ctx) {
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  // A peer that drops the connection without close_notify ends the stream
  // like one that sends it: the WebSocket close handshake tells a clean end.
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Record buffers only while bytes are in them: an idle connection keeps
  // none. Writes may be retried from another address (a gathered copy).
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One read takes whatever has arrived, not a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
}

// A read-only memory BIO over `pem`.
std::unique_ptr<BIO, decltype(&BIO_free)> memoryBio(const std::string& pem) {
  return {BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free};
}

// The certificate, then the chain after it, as SSL_CTX_use_certificate_chain_file
// takes them from a file.
bool useCertificateChain(SSL_CTX* ctx, const std::string& pem) {
  auto bio = memoryBio(pem);
  if (!bio) return false;
  X509* leaf = PEM_read_bio_X509_AUX(bio.get(), nullptr, noPassword, nullptr);
  if (!leaf) return false;
  const int used = SSL_CTX_use_certificate(ctx, leaf);
  X509_free(leaf);
  if (used != 1 || SSL_CTX_clear_chain_certs(ctx) != 1) return false;
  while (X509* ca = PEM_read_bio_X509(bio.get(), nullptr, noPassword, nullptr)) {
    if (SSL_CTX_add0_chain_cert(ctx, ca) != 1) {
      X509_free(ca);
      return false;
    }
  }
  // The end of the PEM blocks is the error that ends the loop.
  const unsigned long e = ERR_peek_last_error();
  if (ERR_GET_LIB(e) != ERR_LIB_PEM || ERR_GET_REASON(e) != PEM_R_NO_START_LINE) return false;
  ERR_clear_error();
  return true;
}

// Keys read into memory are wiped once OpenSSL has its own copy.
struct wiped {
  std::string& s;
  ~wiped() { OPENSSL_cleanse(s.data(), s.size()); }
};

Result<SslCtxPtr> serverContext(const std::string& certFile, const std::string& keyFile) {
  auto certPem = files::ReadRegularFile(certFile);
  if (!certPem) return Errorf("TLS: certificate {}", certPem.error());
  auto keyPem = files::ReadRegularFile(keyFile);
  if (!keyPem) return Errorf("TLS: key {}", keyPem.error());
  wiped wipeKey{*keyPem};
  ERR_clear_error();
  SslCtxPtr ctx = wrap(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Errorf("TLS: {}", sslReason());
  common(ctx.get());
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Resumption through tickets only: no session cache grows with the clients.
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_OFF);
  SSL_CTX_set_cipher_list(ctx.get(), kTls12Ciphers);
  SSL_CTX_set_alpn_select_cb(ctx.get(), selectHttp11, nullptr);
  SSL_CTX_set_default_passwd_cb(ctx.get(), noPassword);
  if (!useCertificateChain(ctx.get(), *certPem)) return Errorf("TLS: certificate {}: {}", certFile, sslReason());
  const auto mismatch = [&] {
    ERR_clear_error();
    return Errorf("TLS: the key {} is not the certificate {}'s", keyFile, certFile);
  };
  auto keyBio = memoryBio(*keyPem);
  EVP_PKEY* key = keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, noPassword, nullptr) : nullptr;
  if (!key) return Errorf("TLS: key {}: {}", keyFile, sslReason());
  const int used = SSL_CTX_use_PrivateKey(ctx.get(), key);
  EVP_PKEY_free(key);
  if (used != 1) {
    if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) return mismatch();
    return Errorf("TLS: key {}: {}", keyFile, sslReason());
  }
  if (SSL_CTX_check_private_key(ctx.get()) != 1) return mismatch();
  return ctx;
}

}  // namespace

TlsServerContext::stamps TlsServerContext::stampsNow() const {
  return {files::StampOf(certFile_), files::StampOf(keyFile_)};
}

TlsServerContext::TlsServerContext(std::string certFile, std::string keyFile, std::chrono::nanoseconds checkInterval)
    : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), checkInterval_(checkInterval) {}

Result<std::shared_ptr<TlsServerContext>> TlsServerContext::Load(std::string certFile, std::string keyFile,
                                                                 std::chrono::nanoseconds checkInterval) {
  if (certFile.empty() || keyFile.empty()) return Error::New("TLS: both certFile and keyFile must be given");
  std::shared_ptr<TlsServerContext> t(new TlsServerContext(std::move(certFile), std::move(keyFile), checkInterval));
  // Stamped before reading: a file that changes while it is read is read
  // again at the next check.
  t->tried_ = t->stampsNow();
  auto ctx = serverContext(t->certFile_, t->keyFile_);
  if (!ctx) return ctx.error();
  t->current_ = std::move(*ctx);
  return t;
}

Result<bool> TlsServerContext::Reload() {
  // Outside the lock: the connections take the pair in use meanwhile.
  const stamps seen = stampsNow();
  if (seen == tried_) return false;
  tried_ = seen;
  auto ctx = serverContext(certFile_, keyFile_);
  if (!ctx) return Result<bool>(boost::system::in_place_error, ctx.error());
  std::lock_guard lk(mu_);
  current_ = std::move(*ctx);
  return true;
}

SslCtxPtr TlsServerContext::Current() {
  std::lock_guard lk(mu_);
  return current_;
}

Result<SslCtxPtr> NewTlsClientContext(const TlsClientOptions& opts) {
  ERR_clear_error();
  SslCtxPtr ctx = wrap(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return Errorf("TLS: {}", sslReason());
  common(ctx.get());
  SSL_CTX_set_alpn_protos(ctx.get(), kAlpnHttp11, sizeof kAlpnHttp11);
  if (opts.insecure) {
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    return ctx;
  }
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (!opts.caFile.empty()) {
    if (SSL_CTX_load_verify_locations(ctx.get(), opts.caFile.c_str(), nullptr) != 1)
      return Errorf("TLS: CA file {}: {}", opts.caFile, sslReason());
  } else if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return Errorf("TLS: the system's CA certificates: {}", sslReason());
  }
  return ctx;
}

}  // namespace qf::net
