#include "assembly/backends.hpp"

#include "gateway/external/grpc/grpc.hpp"
#include "gateway/external/kafka/kafka.hpp"
#include "gateway/external/redis/redis.hpp"
#include "gateway/subscribe/redis/redis.hpp"
#include "lib/logging/logging.hpp"
#include "push/push-subscriber.hpp"

namespace qf::app::assembly {

namespace external = gateway::external;

namespace {

// The push source of this gateway: the Redis subscriber, on a connection
// of `pool`.
asio::awaitable<std::shared_ptr<gateway::subscribe::Source>> redisSource(std::shared_ptr<external::redis::Pool> pool,
                                                                        asio::any_io_executor ex) {
  co_return co_await gateway::subscribe::redis::New(pool, ex);
}

}  // namespace

Backends::Backends()
    : centralAPI_(std::make_shared<external::grpc::Client>()), subscriber_(std::make_shared<push::PushSubscriber>()) {}

Backends::~Backends() = default;

asio::awaitable<void> Backends::Open(const config::external::External* sections) {
  if (sections) {
    centralAPI_->Open(sections->GRPC.get());
    pool_ = external::redis::NewPool(sections->Redis.get());
    producer_ = external::kafka::NewProducer(sections->Kafka.get());
  }
  if (!pool_) {
    logging::Logger().PanicText(
        "Subscriber: no Redis pool: the \"external.redis\" section is missing from the configuration");
  }
  // A named value, not a temporary in the co_await: GCC 12 may destroy
  // such a temporary twice.
  push::PushSubscriber::OpenSource open = [pool = pool_](asio::any_io_executor ex) { return redisSource(pool, ex); };
  co_await subscriber_->Start(std::move(open));
}

asio::awaitable<void> Backends::Close() {
  co_await subscriber_->Stop();
  if (pool_) (void)pool_->Close();
  pool_.reset();
  producer_.reset();
}

}  // namespace qf::app::assembly
