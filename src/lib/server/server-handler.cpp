/*
 * Validates the connection settings first, then fills in an empty name.
 */
#include "lib/server/server-handler.hpp"

namespace qf::server {

Error ServerHandlers::Validate() {
  if (Error err = Connection.Validate()) return err;
  if (Name.empty()) Name = kDefaultName;
  return {};
}

}  // namespace qf::server
