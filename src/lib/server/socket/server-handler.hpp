#pragma once
// The socket level of the settings-and-hooks object: the base level plus the
// WebSocket read and write settings.
#include "lib/configuration/fields.hpp"
#include "lib/server/server-handler.hpp"
#include "lib/server/socket/readwrite-handler.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

class ServerHandlers : public server::ServerHandlers, public ReadWriteHandlers {
 public:
  // Both parts' defaults, base part first.
  Error Validate() override;
};

// Field table for the configuration loader: both parts as embedded levels.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::server::socket
