/*
 * Validates the server settings, then the read and write settings, and describes both as embedded
 * levels of one table.
 */
#include "lib/server/socket/socket-settings.hpp"

namespace qf::server::socket {

using qf::configuration::Field;
using qf::configuration::Table;

Error ServerHandlers::Validate() {
  // An error here returns before ReadWrite has its defaults filled in.
  if (Error err = Server.Validate()) return err;
  return ReadWrite.Validate();
}

const Table& ConfigFields(std::type_identity<ServerHandlers>) {
  static const Table t = Table::Of<ServerHandlers>("ServerHandlers", {
      Field::Embedded<&ServerHandlers::Server>("ServerHandlers"),
      Field::Embedded<&ServerHandlers::ReadWrite>("ReadWriteHandlers"),
  });
  return t;
}

}  // namespace qf::server::socket
