/*
 * Opens TLS connections to Redis. New loads the trust roots and any client certificate into one
 * ssl::context, For reuses that context for another address, and Handshake wraps a connected
 * socket, sets the name to check and runs the handshake against a timer. Success yields a
 * tlsStream, which reads and writes through the TLS layer; a failure or time-out yields a
 * SetUpError.
 */
#include "gateway/external/redis/tls.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "lib/net/address.hpp"

namespace qf::gateway::external::redis {

namespace {

namespace ssl = asio::ssl;
using boost::system::error_code;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

class tlsStream final : public Stream {
 public:
  tlsStream(Socket s, ssl::context& ctx) : s_(std::move(s), ctx) {}

  ssl::stream<Socket>& Ssl() { return s_; }

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    auto [ec, n] = co_await s_.async_read_some(buf, asTuple);
    // A server that closes without a TLS goodbye ends the stream all the
    // same: a reply cut short stays unfinished in the reader.
    if (ec == ssl::error::stream_truncated) co_return ErrEOF;
    if (ec) co_return FromErrorCode(ec);
    co_return n;
  }

  asio::awaitable<Error> Write(asio::const_buffer buf) override {
    auto [ec, n] = co_await asio::async_write(s_, buf, asTuple);
    co_return FromErrorCode(ec);
  }

  void Close() override {
    error_code ec;
    // Closes the socket beneath TLS without a closing exchange, so nothing waits on the server; an
    // error from close is dropped.
    s_.next_layer().close(ec);
  }

 private:
  ssl::stream<Socket> s_;
};

// Why the handshake failed: the certificate check's own reason when it was
// that, else OpenSSL's.
std::string handshakeFailure(SSL* ssl, const error_code& ec) {
  const long verified = SSL_get_verify_result(ssl);
  // Asked first, because ec would carry only a general verification failure, not whether the
  // certificate had expired or its name did not match.
  if (verified != X509_V_OK) return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verified);
  if (ec == ssl::error::stream_truncated || ec == asio::error::eof) return "the server closed the connection";
  return ec.message();
}

bool isIP(const std::string& name) {
  error_code ec;
  (void)asio::ip::make_address(name, ec);
  return !ec;
}

// ServerName, else the host of a tcp address; none over a Unix socket.
std::string checkedName(const std::string& serverName, std::string_view network, std::string_view address) {
  if (!serverName.empty() || network == "unix") return serverName;
  std::string_view why;
  auto hp = net::SplitHostPort(address, why);
  if (!hp) return {};
  // An address such as ":6379" has an empty host and is checked as "localhost".
  return hp->host.empty() ? "localhost" : std::string(hp->host);
}

}  // namespace

// Member order matters: name_ is computed from serverName_, not from the parameter already moved
// from, and nameIsIP_ from name_.
TLSClient::TLSClient(std::shared_ptr<ssl::context> ctx, std::string serverName, std::string_view network,
                     std::string_view address, std::chrono::nanoseconds timeout)
    : ctx_(std::move(ctx)),
      serverName_(std::move(serverName)),
      name_(checkedName(serverName_, network, address)),
      nameIsIP_(!name_.empty() && isIP(name_)),
      timeout_(timeout) {}

TLSClient::~TLSClient() = default;

Result<std::shared_ptr<const TLSClient>> TLSClient::New(const app::config::external::TLS& tls, std::string_view network,
                                                        std::string_view address,
                                                        std::chrono::nanoseconds handshakeTimeout) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer);
  error_code ec;
  if (tls.CA.empty()) {
    ctx->set_default_verify_paths(ec);
  } else {
    // A configured CA replaces the system's roots, which are not loaded then.
    ctx->add_certificate_authority(asio::buffer(tls.CA), ec);
  }
  if (ec) return Errorf("Redis: TLS: cannot load the CA certificates: {}", ec.message());
  if (!tls.Cert.empty()) {
    ctx->use_certificate_chain(asio::buffer(tls.Cert), ec);
    // Skipped after a failed chain, since this call would overwrite ec and lose the first error.
    if (!ec) ctx->use_private_key(asio::buffer(tls.Key), ssl::context::pem, ec);
    if (ec) return Errorf("Redis: TLS: cannot use the certificate {} and key {}: {}", tls.CertFile, tls.KeyFile, ec.message());
  }
  return std::shared_ptr<const TLSClient>(
      new TLSClient(std::move(ctx), tls.ServerName, network, address, handshakeTimeout));
}

std::shared_ptr<const TLSClient> TLSClient::For(std::string_view network, std::string_view address) const {
  // Passes serverName_, not name_: with no name set, the new client takes its own address's host
  // rather than this one's.
  return std::shared_ptr<const TLSClient>(new TLSClient(ctx_, serverName_, network, address, timeout_));
}

// This client and the text behind `address` must outlive the coroutine, which reads both after it
// resumes.
asio::awaitable<Result<std::unique_ptr<Stream>>> TLSClient::Handshake(Stream::Socket socket,
                                                                      std::string_view address) const {
  auto s = std::make_unique<tlsStream>(std::move(socket), *ctx_);
  SSL* native = s->Ssl().native_handle();
  // Set on this connection's SSL object before the handshake, as the context is shared with
  // clients that check other names.
  if (!name_.empty()) {
    X509_VERIFY_PARAM* param = SSL_get0_param(native);
    if (nameIsIP_) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name_.c_str());
    } else {
      // A certificate for "*.example.com" still matches, one for "redis*.example.com" does not.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      X509_VERIFY_PARAM_set1_host(param, name_.c_str(), 0);
      SSL_set_tlsext_host_name(native, name_.c_str());
    }
  }
  namespace ex = asio::experimental;
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout_);
  // The first to finish cancels the other, and the group resumes only when both have ended, so
  // neither operation outlives the stream or the timer.
  auto [order, ec, timerErr] =
      co_await ex::make_parallel_group(s->Ssl().async_handshake(ssl::stream_base::client, asio::deferred),
                                       timer.async_wait(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  // Index 1 is the timer. Tested before ec, which then reports only the cancelled handshake.
  if (order[0] == 1) {
    co_return Error::Make<SetUpError>(
        fmt::format("Redis: TLS handshake with {}: no answer within {} ms", address,
                    std::chrono::duration_cast<std::chrono::milliseconds>(timeout_).count()));
  }
  if (ec) {
    co_return Error::Make<SetUpError>(fmt::format("Redis: TLS handshake with {}: {}", address, handshakeFailure(native, ec)));
  }
  co_return std::unique_ptr<Stream>(std::move(s));
}

}  // namespace qf::gateway::external::redis
