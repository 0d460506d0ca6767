/*
 * Brings up the gateway's external clients in a fixed order, feeds the push subscriber from Redis
 * and takes them down again. Open turns the first error into a panic, while the private open only
 * returns it. The subscriber gets its source through a callback into redisSource, which also
 * publishes the member source in members_. HoldMember and ReleaseMember reach that pointer from
 * other threads, so mu_ guards it.
 */
#include "assembly/backends.hpp"

#include "gateway/external/grpc/grpc.hpp"
#include "gateway/external/kafka/kafka.hpp"
#include "gateway/external/redis/client.hpp"
#include "gateway/subscribe/redis/member-source.hpp"
#include "gateway/subscribe/redis/redis.hpp"
#include "lib/logging/logging.hpp"
#include "push/push-subscriber.hpp"

namespace qf::app::assembly {

namespace external = gateway::external;
namespace subscribe = gateway::subscribe;

namespace {

const Error errNoRedis =
    Error::New("Subscriber: no Redis pool: the \"external.redis\" section is missing from the configuration");

}  // namespace

Backends::Backends()
    : centralAPI_(std::make_shared<external::grpc::Client>()), subscriber_(std::make_shared<push::PushSubscriber>()) {}

Backends::~Backends() = default;

// The push source of this gateway: the Redis subscriber on a connection of
// `redis`, and with member routing the member channels beside it.
asio::awaitable<std::shared_ptr<subscribe::Source>> Backends::redisSource(asio::any_io_executor ex) {
  auto broadcast = co_await subscribe::redis::New(redis_, ex);
  if (!memberRouting_) co_return broadcast;
  auto source = std::make_shared<subscribe::redis::MemberSource>(std::move(broadcast), redis_,
                                                                 std::string(subscribe::redis::kBroadcastChannel));
  {
    // The lock spans just the assignment and is gone before the coroutine returns.
    std::lock_guard lk(mu_);
    members_ = source;
  }
  co_return source;
}

asio::awaitable<void> Backends::Open(const config::external::External* sections) {
  Error err = co_await open(sections);  // not in the if: GCC 12 would destroy it twice
  if (err) logging::Logger().Panic(err);
}

asio::awaitable<Error> Backends::open(const config::external::External* sections) {
  if (sections) {
    if (Error err = centralAPI_->Open(sections->GRPC.get())) co_return err;
    auto redis = external::redis::NewClient(sections->Redis.get());
    if (!redis) co_return redis.error();
    redis_ = std::move(*redis);
    memberRouting_ = sections->Redis && sections->Redis->MemberRouting();
    auto producer = external::kafka::NewProducer(sections->Kafka.get());
    if (!producer) co_return producer.error();
    producer_ = std::move(*producer);
  }
  // Reached without sections, or when NewClient gave a null client and no error. Redis is the one
  // backend the start cannot do without.
  if (!redis_) co_return errNoRedis;
  // A named value, not a temporary in the co_await: GCC 12 may destroy
  // such a temporary twice.
  push::PushSubscriber::OpenSource open = [this](asio::any_io_executor ex) { return redisSource(std::move(ex)); };
  co_return co_await subscriber_->Start(std::move(open));
}

asio::awaitable<void> Backends::Close() {
  {
    // Cleared before the subscriber stops, so that a late hold or release finds null and does
    // nothing.
    std::lock_guard lk(mu_);
    members_.reset();
  }
  co_await subscriber_->Stop();
  if (redis_) (void)redis_->Close();
  redis_.reset();
  producer_.reset();
}

void Backends::HoldMember(std::string_view member) {
  std::lock_guard lk(mu_);
  // Called with mu_ held, so Close cannot drop the source in the middle of the call.
  if (members_) members_->Members().Hold(member);
}

void Backends::ReleaseMember(std::string_view member) {
  std::lock_guard lk(mu_);
  if (members_) members_->Members().Release(member);
}

}  // namespace qf::app::assembly
