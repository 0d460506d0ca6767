#pragma once
// The RPC level of a server's settings: what "serverHandler" in config.json
// decodes into. Beside the web level it holds what bounds one member's and
// one session's share: the member's sessions, the session's call rate.
#include <cstdint>

#include "lib/configuration/fields.hpp"
#include "lib/server/socket/web/web-settings.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::rpc::settings {

struct ServerHandlers {
  qf::server::socket::web::ServerHandlers Web;
  // The most sessions one member id may hold on this gateway at once; the
  // next upgrade is refused with 429. 0 (or negative): no limit.
  std::int64_t MaxSessionsPerMember = 0;
  // Calls (requests and notifications) a session may make a second, and
  // how many it may make at once beyond that rate (a token bucket); 0 (or
  // negative): no limit. A burst of 0 with a rate is the rate.
  std::int64_t RequestRate = 0;
  std::int64_t RequestBurst = 0;

  // The web level's defaults; never fails.
  Error Validate() { return Web.Validate(); }
};

// Field table for the configuration loader: the web level as an embedded
// level, which is where the repeated SERVERHANDLERS of the variable names
// come from.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::gateway::rpc::settings
