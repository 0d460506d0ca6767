#include "gateway/external/redis/redis.hpp"

#include <atomic>

#include "gateway/external/redis/tls.hpp"
#include "lib/logging/logging.hpp"

namespace qf::gateway::external::redis {

using namespace std::chrono_literals;

const PoolOptions kPoolOptions{.MaxIdle = 1, .MaxActive = 3, .IdleTimeout = 240ns, .MaxConnLifetime = 1ns};

namespace {
// Written on the start and stop paths; read by borrowers on any loop.
std::shared_ptr<Pool> thePool;
}  // namespace

void InitPackage(const app::config::external::Redis* section) {
  if (section == nullptr) return;
  DialOptions dial;
  dial.Username = section->Username;
  dial.Password = section->Password;
  if (section->TLS) {
    auto tls = TLSClient::New(*section->TLS, section->Network, section->Address);
    if (!tls) logging::Logger().Panic(tls.error());
    dial.TLS = std::move(*tls);
  }
  std::atomic_store(&thePool, Pool::New(section->Network, section->Address, kPoolOptions, std::move(dial)));
  logging::Logger().Infof("Redis: initialized [{}:{}]", section->Network, section->Address);
}

void DestroyPackage(const app::config::external::Redis* section) {
  if (section == nullptr) return;
  auto pool = std::atomic_exchange(&thePool, std::shared_ptr<Pool>());
  if (pool) (void)pool->Close();
}

std::shared_ptr<Pool> ProcessPool() { return std::atomic_load(&thePool); }

}  // namespace qf::gateway::external::redis
