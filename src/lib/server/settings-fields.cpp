// Field tables of the base settings records.
#include "lib/server/connection-handler.hpp"
#include "lib/server/readwrite-handler.hpp"
#include "lib/server/server-handler.hpp"

namespace qf::server {

using qf::configuration::Field;
using qf::configuration::Table;

// The tag argument only selects the overload. The table is a function-local static: built on the
// first call, safely even when threads race, and the returned reference stays valid until program
// exit.
const Table& ConfigFields(std::type_identity<TLSConfig>) {
  static const Table t = Table::Of<TLSConfig>("TLSConfig", {
      Field::Member<&TLSConfig::CertFile>("CertFile", "certFile"),
      Field::Member<&TLSConfig::KeyFile>("KeyFile", "keyFile"),
  });
  return t;
}

// Each entry binds a member pointer to its C++ name and its configuration key. Renaming a member
// leaves the key strings as they are, so existing configuration keeps its spelling.
const Table& ConfigFields(std::type_identity<ConnectionHandlers>) {
  static const Table t = Table::Of<ConnectionHandlers>("ConnectionHandlers", {
      Field::Member<&ConnectionHandlers::Network>("Network", "network"),
      Field::Member<&ConnectionHandlers::Address>("Address", "address"),
      Field::Member<&ConnectionHandlers::Concurrency>("Concurrency", "concurrency"),
      Field::Member<&ConnectionHandlers::KeepAlive>("KeepAlive", "keepAlive"),
      Field::Member<&ConnectionHandlers::HandshakeTimeout>("HandshakeTimeout", "handshakeTimeout"),
      Field::Member<&ConnectionHandlers::TLSConfig>("TLSConfig", "tls"),
  });
  return t;
}

// Lists the stored fields only; correcting their values is left to Validate.
const Table& ConfigFields(std::type_identity<ReadWriteHandlers>) {
  static const Table t = Table::Of<ReadWriteHandlers>("ReadWriteHandlers", {
      Field::Member<&ReadWriteHandlers::MaxMessageSize>("MaxMessageSize", "maxMessageSize"),
      Field::Member<&ReadWriteHandlers::ReadBufferSize>("ReadBufferSize", "readBufferSize"),
      Field::Member<&ReadWriteHandlers::WriteBufferSize>("WriteBufferSize", "writeBufferSize"),
      Field::Member<&ReadWriteHandlers::ReadTimeout>("ReadTimeout", "readTimeout"),
      Field::Member<&ReadWriteHandlers::WriteTimeout>("WriteTimeout", "writeTimeout"),
  });
  return t;
}

// Connection is entered as an embedded level under its type's name and, unlike Name, gets no key
// of its own.
const Table& ConfigFields(std::type_identity<ServerHandlers>) {
  static const Table t = Table::Of<ServerHandlers>("ServerHandlers", {
      Field::Embedded<&ServerHandlers::Connection>("ConnectionHandlers"),
      Field::Member<&ServerHandlers::Name>("Name", "name"),
  });
  return t;
}

}  // namespace qf::server
