/*
 * Completes a server's base settings and describes them to the configuration loader, delegating
 * the listener's part to ConnectionHandlers in Validate and embedding it as a level in the table.
 */
#include "lib/server/server-settings.hpp"

namespace qf::server {

using qf::configuration::Field;
using qf::configuration::Table;

Error ServerHandlers::Validate() {
  if (Error err = Connection.Validate()) return err;
  if (Name.empty()) Name = kDefaultName;
  return {};
}

const Table& ConfigFields(std::type_identity<ServerHandlers>) {
  static const Table t = Table::Of<ServerHandlers>("ServerHandlers", {
      Field::Embedded<&ServerHandlers::Connection>("ConnectionHandlers"),
      Field::Member<&ServerHandlers::Name>("Name", "name"),
  });
  return t;
}

}  // namespace qf::server
