#include "lib/server/socket/server-handler.hpp"

namespace qf::server::socket {

Error ServerHandlers::Validate() {
  if (Error err = server::ServerHandlers::Validate()) return err;
  return ReadWriteHandlers::Validate();
}

}  // namespace qf::server::socket
