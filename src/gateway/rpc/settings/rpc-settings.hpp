#pragma once
// The RPC level of a server's settings: what "serverHandler" in config.json
// decodes into. It adds nothing to the web level.
#include "lib/configuration/fields.hpp"
#include "lib/server/socket/web/web-settings.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::rpc::settings {

struct ServerHandlers {
  qf::server::socket::web::ServerHandlers Web;

  // The web level's defaults; never fails.
  Error Validate() { return Web.Validate(); }
};

// Field table for the configuration loader: the web level as an embedded
// level, which is where the repeated SERVERHANDLERS of the variable names
// come from.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::gateway::rpc::settings
