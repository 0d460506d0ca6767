/*
 * Passes each backend's section to that backend's own package, in a fixed order for opening and
 * for closing.
 */
#include "gateway/external/external.hpp"

#include "gateway/external/grpc/grpc.hpp"
#include "gateway/external/kafka/kafka.hpp"
#include "gateway/external/redis/redis.hpp"

namespace qf::gateway::external {

void InitPackage(const app::config::external::External* external) {
  if (!external) return;
  // Each package is called even when its section is absent, and then gets null.
  grpc::InitPackage(external->GRPC.get());
  redis::InitPackage(external->Redis.get());
  kafka::InitPackage(external->Kafka.get());
}

void DestroyPackage(const app::config::external::External* external) {
  if (!external) return;
  redis::DestroyPackage(external->Redis.get());
  kafka::DestroyPackage(external->Kafka.get());
}

}  // namespace qf::gateway::external
