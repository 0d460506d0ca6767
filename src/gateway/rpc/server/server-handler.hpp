#pragma once
// The RPC level of the settings-and-hooks object: what "serverHandler" in
// config.json decodes into. It adds nothing to the web level.
#include "lib/configuration/fields.hpp"
#include "lib/server/socket/web/server-handler.hpp"

namespace qf::gateway::rpc::server {

class ServerHandlers : public qf::server::socket::web::ServerHandlers {};

// Field table for the configuration loader: the web level as an embedded
// level, which is where the repeated SERVERHANDLERS of the variable names
// come from.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::gateway::rpc::server
