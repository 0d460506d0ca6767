#pragma once
// The process-wide push subscriber. It runs on an event loop of its own: a
// thread owned by this package, started by InitPackage and joined by
// DestroyPackage, so that Redis I/O never shares a member loop and a slow
// consumer never holds up a member connection's other work.
#include <memory>
#include <optional>

#include "gateway/external/redis/pool.hpp"
#include "gateway/subscribe/redis/redis.hpp"
#include "lib/asio/asio.hpp"

namespace qf::app::subscribe {

// Starts the loop, borrows one connection from `pool` and starts the
// subscriber on it; a reconnect borrows from `pool` too. A Redis server that
// cannot be reached is noticed by the first Subscribe. Without a Redis pool
// (no "external.redis" section), or when Start fails, it logs at panic
// level, which ends the process.
asio::awaitable<void> InitPackage(std::shared_ptr<gateway::external::redis::Pool> pool);

// Stops the subscriber (an error is logged), forgets it and joins its loop.
asio::awaitable<void> DestroyPackage();

// The process-wide subscriber; null outside InitPackage ... DestroyPackage.
// Nobody keeps it past DestroyPackage: it is bound to the loop that ends there.
std::shared_ptr<gateway::subscribe::redis::Subscribers> Subscriber();

// The subscriber's status without holding on to it (it must not outlive its
// loop); none outside InitPackage ... DestroyPackage. Any thread.
std::optional<gateway::subscribe::redis::Subscribers::Status> SubscriberStatus();

}  // namespace qf::app::subscribe
