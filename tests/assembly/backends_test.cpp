#include "assembly/backends.hpp"

#include <gtest/gtest.h>

#include "gateway/external/grpc/fake-api.hpp"
#include "gateway/external/grpc/grpc.hpp"
#include "gateway/external/kafka/kafka.hpp"
#include "gateway/external/redis/client.hpp"
#include "gateway/external/redis/redis-server.hpp"
#include "lib/logging/log-capture.hpp"
#include "lib/net/run.hpp"
#include "push/push-subscriber.hpp"

namespace qf::app::assembly {
namespace {

namespace external = gateway::external;
using external::grpc::ChannelState;
using external::redis::testing::RedisServer;
using logging::testing::LogCapture;

// The sections of a gateway whose central API and Redis server are up; the
// Kafka broker never is, which neither the start nor the stop waits for.
struct Sections {
  external::grpc::testing::Api api;
  RedisServer redis;
  config::external::External external;

  explicit Sections(bool kafka) {
    external.GRPC = std::make_unique<config::external::GRPC>(api.Config());
    external.Redis = std::make_unique<config::external::Redis>(config::external::Redis{"tcp", redis.Address()});
    if (kafka) external.Kafka = std::make_unique<config::external::Kafka>(config::external::Kafka{"tcp", "127.0.0.1:1"});
  }
};

// Opened in order, the subscriber on a connection of the pool; everything
// but the central API closed, the subscriber's connection given back.
TEST(Backends, OpenInOrderAndCloseAllButTheCentralAPI) {
  for (const bool kafka : {true, false}) {
    SCOPED_TRACE(kafka ? "with Kafka" : "without Kafka");
    LogCapture log;
    Sections s(kafka);
    Backends backends;
    EXPECT_EQ(backends.CentralAPI()->State(), ChannelState::NotConfigured);
    asio::io_context ctx;
    qf::testing::RunLoop(ctx, [&]() -> asio::awaitable<void> {
      co_await backends.Open(&s.external);
      const std::string opened = "info GRPC: connected to " + s.external.GRPC->Address + "\n" +
                                 "info Redis: initialized [tcp:" + s.redis.Address() + "]\n";
      EXPECT_EQ(log.Text().substr(0, opened.size()), opened);
      EXPECT_NE(backends.CentralAPI()->State(), ChannelState::NotConfigured);
      const auto pool = backends.Redis();
      EXPECT_TRUE(pool);
      if (!pool) co_return;
      EXPECT_EQ(pool->ActiveCount(), 1u);  // the subscriber's
      EXPECT_TRUE(backends.Subscriber()->Running());
      EXPECT_EQ(backends.KafkaProducer() != nullptr, kafka);

      co_await backends.Close();
      EXPECT_FALSE(backends.Subscriber()->Running());
      EXPECT_EQ(pool->ActiveCount(), 0u);
      EXPECT_FALSE(backends.Redis());
      EXPECT_FALSE(backends.KafkaProducer());
      auto r = co_await backends.CentralAPI()->Exec({}, {}, "svc.m", {});
      EXPECT_TRUE(r) << r.error().Message();
    }());
    EXPECT_EQ(log.Text().find("error "), std::string::npos) << log.Text();
  }
}

// Without a Redis pool the push subscriber cannot start, and the start
// ends there.
TEST(Backends, WithoutRedisTheStartEnds) {
  config::external::External noRedis;
  noRedis.GRPC = std::make_unique<config::external::GRPC>(config::external::GRPC{"tcp", "127.0.0.1:1"});
  for (const config::external::External* sections : {static_cast<config::external::External*>(nullptr), &noRedis}) {
    LogCapture log;
    Backends backends;
    asio::io_context ctx;
    EXPECT_EXIT(qf::testing::Await(ctx, backends.Open(sections)), ::testing::ExitedWithCode(2),
                R"(the "external.redis" section is missing)");
  }
}

// A backend that cannot be made ends the start here, with its error as
// the process's last words and exit status 2, as every fatal start does.
TEST(Backends, ABackendThatCannotBeMadeEndsTheStart) {
  config::external::External badTLS;
  badTLS.Redis = std::make_unique<config::external::Redis>(config::external::Redis{"tcp", "127.0.0.1:1"});
  badTLS.Redis->TLS = std::make_unique<config::external::TLS>();
  badTLS.Redis->TLS->CA = "not a PEM certificate";  // what the CA file held
  LogCapture log;
  Backends backends;
  asio::io_context ctx;
  EXPECT_EXIT(qf::testing::Await(ctx, backends.Open(&badTLS)), ::testing::ExitedWithCode(2),
              "Redis: TLS: cannot load the CA certificates");
}

}  // namespace
}  // namespace qf::app::assembly
