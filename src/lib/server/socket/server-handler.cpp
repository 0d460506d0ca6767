/*
 * Validates both settings parts in turn.
 */
#include "lib/server/socket/server-handler.hpp"

namespace qf::server::socket {

Error ServerHandlers::Validate() {
  // An error here leaves ReadWrite unvalidated.
  if (Error err = Server.Validate()) return err;
  return ReadWrite.Validate();
}

}  // namespace qf::server::socket
