#pragma once
// The backends of the gateway, owned by the gateway level and handed to the
// servlets that use them where they are assembled: the central API client,
// the Redis client, the Kafka producer and the push subscriber. They open
// when the server initialises and close after its last connection has ended.
#include <memory>
#include <mutex>
#include <string_view>

#include "config/external/external.hpp"
#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::external {
namespace grpc {
class Client;
}
namespace kafka {
class Producer;
}
namespace redis {
class Client;
}
}  // namespace qf::gateway::external

namespace qf::gateway::subscribe {
class Source;
namespace redis {
class MemberSource;
}
}  // namespace qf::gateway::subscribe

namespace qf::app::push {
class PushSubscriber;
}

namespace qf::app::assembly {

// Open and Close run on the server's start and stop paths, before any
// connection is served and after all have ended; what they hand out lives
// as long as its holders.
class Backends {
 public:
  Backends();
  ~Backends();
  Backends(const Backends&) = delete;
  Backends& operator=(const Backends&) = delete;

  // Opens, in this order, the central API client, the Redis client and the
  // Kafka producer, each only when its section is configured (none when
  // `external` is absent), then starts the push subscriber on a connection
  // of the pool. A failure ends the process: this is where the backends'
  // errors are judged fatal.
  asio::awaitable<void> Open(const config::external::External* external);

  // Stops the push subscriber, then closes the Redis client (an error of
  // closing is ignored) and the Kafka producer, which are then gone. The
  // central API channel is not closed: it goes with the client's last
  // holder.
  asio::awaitable<void> Close();

  // The central API client; it fails every call until Open has opened it.
  const std::shared_ptr<gateway::external::grpc::Client>& CentralAPI() const { return centralAPI_; }
  // The push subscriber; it runs from Open to Close.
  const std::shared_ptr<push::PushSubscriber>& Subscriber() const { return subscriber_; }
  // Between Open and Close, when configured; else null.
  const std::shared_ptr<gateway::external::redis::Client>& Redis() const { return redis_; }
  gateway::external::kafka::Producer* KafkaProducer() const { return producer_.get(); }

  // From any thread: a member's first session here registered, or its last
  // one ended. With member routing its channel is subscribed or left;
  // otherwise, and outside Open ... Close, nothing happens.
  void HoldMember(std::string_view member);
  void ReleaseMember(std::string_view member);

 private:
  asio::awaitable<std::shared_ptr<gateway::subscribe::Source>> redisSource(asio::any_io_executor ex);
  asio::awaitable<Error> open(const config::external::External* external);

  std::shared_ptr<gateway::external::grpc::Client> centralAPI_;
  std::shared_ptr<gateway::external::redis::Client> redis_;
  std::unique_ptr<gateway::external::kafka::Producer> producer_;
  std::shared_ptr<push::PushSubscriber> subscriber_;
  bool memberRouting_ = false;
  std::mutex mu_;  // members_
  std::shared_ptr<gateway::subscribe::redis::MemberSource> members_;
};

}  // namespace qf::app::assembly
