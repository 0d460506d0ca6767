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

const Error errNoRedis =
    Error::New("Subscriber: no Redis pool: the \"external.redis\" section is missing from the configuration");

}  // namespace

Backends::Backends()
    : centralAPI_(std::make_shared<external::grpc::Client>()), subscriber_(std::make_shared<push::PushSubscriber>()) {}

Backends::~Backends() = default;

asio::awaitable<void> Backends::Open(const config::external::External* sections) {
  Error err = co_await open(sections);  // not in the if: GCC 12 would destroy it twice
  if (err) logging::Logger().Panic(err);
}

asio::awaitable<Error> Backends::open(const config::external::External* sections) {
  if (sections) {
    if (Error err = centralAPI_->Open(sections->GRPC.get())) co_return err;
    auto pool = external::redis::NewPool(sections->Redis.get());
    if (!pool) co_return pool.error();
    pool_ = std::move(*pool);
    auto producer = external::kafka::NewProducer(sections->Kafka.get());
    if (!producer) co_return producer.error();
    producer_ = std::move(*producer);
  }
  if (!pool_) co_return errNoRedis;
  // A named value, not a temporary in the co_await: GCC 12 may destroy
  // such a temporary twice.
  push::PushSubscriber::OpenSource open = [pool = pool_](asio::any_io_executor ex) { return redisSource(pool, ex); };
  co_return co_await subscriber_->Start(std::move(open));
}

asio::awaitable<void> Backends::Close() {
  co_await subscriber_->Stop();
  if (pool_) (void)pool_->Close();
  pool_.reset();
  producer_.reset();
}

}  // namespace qf::app::assembly
