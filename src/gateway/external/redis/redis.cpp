/*
 * Turns the configuration section into a connection pool, with credentials and an optional TLS
 * client that each later dial uses.
 */
#include "gateway/external/redis/redis.hpp"

#include "gateway/external/redis/tls.hpp"
#include "lib/logging/logging.hpp"

namespace qf::gateway::external::redis {

using namespace std::chrono_literals;

// Ages are checked only when someone borrows, so one expired connection may stay open until the
// next Borrow, a newer return or Close.
const PoolOptions kPoolOptions{.MaxIdle = 1, .MaxActive = 3, .IdleTimeout = 240ns, .MaxConnLifetime = 1ns};

Result<std::shared_ptr<Pool>> NewPool(const app::config::external::Redis* section) {
  if (section == nullptr) return std::shared_ptr<Pool>();
  DialOptions dial;
  dial.Username = section->Username;
  dial.Password = section->Password;
  if (section->TLS) {
    auto tls = TLSClient::New(*section->TLS, section->Network, section->Address);
    if (!tls) return tls.error();
    dial.TLS = std::move(*tls);
  }
  auto pool = Pool::New(section->Network, section->Address, kPoolOptions, std::move(dial));
  logging::Logger().Infof("Redis: initialized [{}:{}]", section->Network, section->Address);
  return pool;
}

}  // namespace qf::gateway::external::redis
