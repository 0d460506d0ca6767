/*
 * Opens the clients for outside services and the subscribe package, which comes up last and goes
 * down first.
 */
#include "server/backends.hpp"

#include "gateway/external/grpc/grpc.hpp"
#include "gateway/external/kafka/kafka.hpp"
#include "gateway/external/redis/redis.hpp"
#include "subscribe/subscribe.hpp"

namespace qf::app::server {

namespace external = gateway::external;

// Created here rather than in Open, so the pointer can be handed to servlets while the server is
// still being assembled.
Backends::Backends() : centralAPI_(std::make_shared<external::grpc::Client>()) {}

Backends::~Backends() = default;

asio::awaitable<void> Backends::Open(const config::external::External* sections) {
  if (sections) {
    centralAPI_->Open(sections->GRPC.get());
    external::redis::InitPackage(sections->Redis.get());
    external::kafka::InitPackage(sections->Kafka.get());
  }
  // Runs with null sections too; only the three clients are skipped then.
  co_await subscribe::InitPackage();
}

asio::awaitable<void> Backends::Close(const config::external::External* sections) {
  co_await subscribe::DestroyPackage();
  if (!sections) co_return;
  external::redis::DestroyPackage(sections->Redis.get());
  external::kafka::DestroyPackage(sections->Kafka.get());
}

}  // namespace qf::app::server
