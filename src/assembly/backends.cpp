#include "assembly/backends.hpp"

#include "gateway/external/grpc/grpc.hpp"
#include "gateway/external/kafka/kafka.hpp"
#include "gateway/external/redis/client.hpp"
#include "push/push-subscriber.hpp"

namespace qf::app::assembly {

namespace external = gateway::external;

Backends::Backends()
    : centralAPI_(std::make_shared<external::grpc::Client>()), subscriber_(std::make_shared<push::PushSubscriber>()) {}

Backends::~Backends() = default;

asio::awaitable<void> Backends::Open(const config::external::External* sections) {
  if (sections) {
    centralAPI_->Open(sections->GRPC.get());
    redis_ = external::redis::NewClient(sections->Redis.get());
    producer_ = external::kafka::NewProducer(sections->Kafka.get());
  }
  co_await subscriber_->Start(redis_);
}

asio::awaitable<void> Backends::Close() {
  co_await subscriber_->Stop();
  if (redis_) (void)redis_->Close();
  redis_.reset();
  producer_.reset();
}

}  // namespace qf::app::assembly
