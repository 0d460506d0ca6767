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
    std::lock_guard lk(mu_);
    members_ = source;
  }
  co_return source;
}

asio::awaitable<void> Backends::Open(const config::external::External* sections) {
  if (sections) {
    centralAPI_->Open(sections->GRPC.get());
    redis_ = external::redis::NewClient(sections->Redis.get());
    memberRouting_ = sections->Redis && sections->Redis->MemberRouting();
    producer_ = external::kafka::NewProducer(sections->Kafka.get());
  }
  if (!redis_) {
    logging::Logger().PanicText(
        "Subscriber: no Redis pool: the \"external.redis\" section is missing from the configuration");
  }
  // A named value, not a temporary in the co_await: GCC 12 may destroy
  // such a temporary twice.
  push::PushSubscriber::OpenSource open = [this](asio::any_io_executor ex) { return redisSource(std::move(ex)); };
  co_await subscriber_->Start(std::move(open));
}

asio::awaitable<void> Backends::Close() {
  {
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
  if (members_) members_->Members().Hold(member);
}

void Backends::ReleaseMember(std::string_view member) {
  std::lock_guard lk(mu_);
  if (members_) members_->Members().Release(member);
}

}  // namespace qf::app::assembly
