#pragma once
// The backends of the gateway, opened when the server initialises and
// closed when it is destroyed: the central API client, the Redis pool and
// the Kafka producer, each only when its section is configured.
#include "config/external/external.hpp"

namespace qf::gateway::external {

// Opens, in this order, the central API client, the Redis pool and the
// Kafka producer. Nothing when `external` is absent.
void InitPackage(const app::config::external::External* external);

// Closes the Redis pool, then the Kafka producer. The central API channel
// stays open until the process ends.
void DestroyPackage(const app::config::external::External* external);

}  // namespace qf::gateway::external
