#pragma once
// The RPC level of the settings-and-hooks object: what "serverHandler" in
// config.json decodes into. It adds nothing to the web level.
#include "lib/server/socket/web/server-handler.hpp"

namespace qf::gateway::rpc::server {

class ServerHandlers : public qf::server::socket::web::ServerHandlers {};

}  // namespace qf::gateway::rpc::server
