#pragma once
// The socket level of the settings-and-hooks object: the base level plus the
// WebSocket read and write settings.
#include "lib/server/server-handler.hpp"
#include "lib/server/socket/readwrite-handler.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

class ServerHandlers : public server::ServerHandlers, public ReadWriteHandlers {
 public:
  // Both parts' defaults, base part first.
  Error Validate() override;
};

}  // namespace qf::server::socket
