#pragma once
// OpenSSL contexts for TLS connections: a server's certificate and key,
// looked at again now and then and re-read when their files change, and a
// client's trust. TLS 1.2 and 1.3 only, ALPN "http/1.1". The files are read
// whole (regular files only) and handed to OpenSSL from memory.
#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include <openssl/types.h>

#include "lib/files/files.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::net {

// A context is shared by every connection made from it; a connection keeps
// its own reference for its whole life, so replacing the context leaves the
// connections already made as they are.
using SslCtxPtr = std::shared_ptr<SSL_CTX>;

class TlsServerContext {
 public:
  static constexpr std::chrono::seconds kDefaultCheckInterval{60};

  // Loads the pair (PEM; the certificate file may hold the chain after the
  // certificate). An error names the file and OpenSSL's reason; a key that
  // is not the certificate's is an error too.
  static Result<std::shared_ptr<TlsServerContext>> Load(std::string certFile, std::string keyFile,
                                                        std::chrono::nanoseconds checkInterval = kDefaultCheckInterval);

  // How often the files are to be looked at (by Reload).
  std::chrono::nanoseconds CheckInterval() const { return checkInterval_; }

  // Looks whether either file changed since it was last read and, if so,
  // reads both: true when the new pair is in use now. A pair that does not
  // load (a file that is not a regular file among them) is the error, and
  // the context in use stays; that pair is not tried again until a file
  // changes again. Blocks on the files: call it off the loops
  // (files::OffLoop), one call at a time.
  Result<bool> Reload();

  // The context for the next connection.
  SslCtxPtr Current();

  const std::string& CertFile() const { return certFile_; }
  const std::string& KeyFile() const { return keyFile_; }

 private:
  // The certificate's and the key's.
  using stamps = std::array<files::Stamp, 2>;
  stamps stampsNow() const;

  TlsServerContext(std::string certFile, std::string keyFile, std::chrono::nanoseconds checkInterval);

  const std::string certFile_;
  const std::string keyFile_;
  const std::chrono::nanoseconds checkInterval_;
  std::mutex mu_;
  SslCtxPtr current_;
  stamps tried_;  // the files as they were when last read; Reload's own
};

struct TlsClientOptions {
  std::string caFile;     // PEM roots to verify the server against; empty: the system's
  bool insecure = false;  // no verification at all (tests, self-signed peers)
};

// A client context; an error names the CA file and OpenSSL's reason.
Result<SslCtxPtr> NewTlsClientContext(const TlsClientOptions& opts);

}  // namespace qf::net
