/*
 * Ties the listener's settings to their configuration names and brings their values into range.
 * Each table pairs members with two names, is built on the first call and is then handed out by
 * reference for the rest of the program.
 */
#include "lib/server/connection-settings.hpp"

namespace qf::server {

using qf::configuration::Field;
using qf::configuration::Table;

const Table& ConfigFields(std::type_identity<TLSConfig>) {
  static const Table t = Table::Of<TLSConfig>("TLSConfig", {
      Field::Member<&TLSConfig::CertFile>("CertFile", "certFile"),
      Field::Member<&TLSConfig::KeyFile>("KeyFile", "keyFile"),
  });
  return t;
}

const Table& ConfigFields(std::type_identity<ConnectionHandlers>) {
  static const Table t = Table::Of<ConnectionHandlers>("ConnectionHandlers", {
      Field::Member<&ConnectionHandlers::Network>("Network", "network"),
      Field::Member<&ConnectionHandlers::Address>("Address", "address"),
      Field::Member<&ConnectionHandlers::Concurrency>("Concurrency", "concurrency"),
      Field::Member<&ConnectionHandlers::KeepAlive>("KeepAlive", "keepAlive"),
      Field::Member<&ConnectionHandlers::HandshakeTimeout>("HandshakeTimeout", "handshakeTimeout"),
      Field::Member<&ConnectionHandlers::MaxHandshakesPerAddress>("MaxHandshakesPerAddress",
                                                                  "maxHandshakesPerAddress"),
      Field::Member<&ConnectionHandlers::TLSConfig>("TLSConfig", "tls"),
  });
  return t;
}

Error ConnectionHandlers::Validate() {
  using std::chrono::nanoseconds;
  // The two counts fall back to their constants, so a Concurrency of 0 or -5 becomes 262144. The
  // two durations are only raised to zero: a HandshakeTimeout of 0 stays 0, and no default length
  // replaces it.
  if (Concurrency <= 0) Concurrency = kDefaultConcurrency;
  if (KeepAlive < nanoseconds::zero()) KeepAlive = nanoseconds::zero();
  if (HandshakeTimeout < nanoseconds::zero()) HandshakeTimeout = nanoseconds::zero();
  if (MaxHandshakesPerAddress <= 0) MaxHandshakesPerAddress = kDefaultMaxHandshakesPerAddress;
  return {};
}

}  // namespace qf::server
