#pragma once
// The listener's settings, shared by every server level: the base of the
// settings that a server is built from.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>

#include "lib/configuration/fields.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server {

// The listener's TLS: PEM files, the certificate file holding the chain
// after the certificate. Without it the listener speaks plain TCP.
struct TLSConfig {
  std::string CertFile;
  std::string KeyFile;
};
using TLSConfigPtr = std::shared_ptr<TLSConfig>;

const qf::configuration::Table& ConfigFields(std::type_identity<TLSConfig>);

// The listener's settings.
struct ConnectionHandlers {
  std::string Network;
  std::string Address;
  std::int64_t Concurrency = 0;
  // Kept for the configuration file; nothing reads it.
  std::chrono::nanoseconds KeepAlive{0};
  std::chrono::nanoseconds HandshakeTimeout{0};
  // Connections of one source address (an IPv6 /64) in their HTTP phase at
  // once; beyond it a new one is closed at accept.
  std::int64_t MaxHandshakesPerAddress = 0;
  TLSConfigPtr TLSConfig;

  // Fills in defaults for missing (zero or negative) values; never fails.
  Error Validate();
};

inline constexpr std::int64_t kDefaultConcurrency = 262144;
// An honest client's handshake takes milliseconds, so even many clients
// behind one NAT rarely have this many at once; a client that stalls its
// handshakes holds no more than this of the loops' queues.
inline constexpr std::int64_t kDefaultMaxHandshakesPerAddress = 32;

// Field table for the configuration loader.
const qf::configuration::Table& ConfigFields(std::type_identity<ConnectionHandlers>);

}  // namespace qf::server
