// Field tables of the socket-level settings records.
#include "lib/server/socket/readwrite-handler.hpp"
#include "lib/server/socket/server-handler.hpp"

namespace qf::server::socket {

using qf::configuration::Field;
using qf::configuration::Table;

// The empty tag argument only selects the overload by type; no settings object is needed.
const Table& ConfigFields(std::type_identity<ReadWriteHandlers>) {
  // Built on the first call and kept until the program exits, so the returned reference stays
  // valid. A member added to the struct appears in the table only once it has a row here.
  static const Table t = Table::Of<ReadWriteHandlers>("ReadWriteHandlers", {
      Field::Embedded<&ReadWriteHandlers::Base>("ReadWriteHandlers"),
      Field::Member<&ReadWriteHandlers::PongTimeout>("PongTimeout", "pongTimeout"),
      Field::Member<&ReadWriteHandlers::PingTimeout>("PingTimeout", "pingTimeout"),
      Field::Member<&ReadWriteHandlers::PingPeriod>("PingPeriod", "pingPeriod"),
      Field::Member<&ReadWriteHandlers::EnableCompression>("EnableCompression", "enableCompression"),
      Field::Member<&ReadWriteHandlers::MaxQueuedBytes>("MaxQueuedBytes", "maxQueuedBytes"),
  });
  return t;
}

const Table& ConfigFields(std::type_identity<ServerHandlers>) {
  // Entry names follow the members' types, not the members: ReadWrite is listed as
  // "ReadWriteHandlers".
  static const Table t = Table::Of<ServerHandlers>("ServerHandlers", {
      Field::Embedded<&ServerHandlers::Server>("ServerHandlers"),
      Field::Embedded<&ServerHandlers::ReadWrite>("ReadWriteHandlers"),
  });
  return t;
}

}  // namespace qf::server::socket
