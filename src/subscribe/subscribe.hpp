#pragma once
// The process-wide push subscriber. It runs on the loop it is given (the
// gateway gives it one of the member loops, so that a push reaches a
// session there without a thread switch and is handed to the other loops
// once per message), or else on an event loop of its own: a thread owned
// by this package, started by InitPackage and joined by DestroyPackage.
#include <memory>
#include <optional>

#include "gateway/subscribe/redis/redis.hpp"
#include "lib/asio/asio.hpp"

namespace qf::app::subscribe {

// Starts the loop (unless given one; it must outlive DestroyPackage), borrows one connection from the process Redis pool and
// starts the subscriber on it. A Redis server that cannot be reached is
// noticed by the first Subscribe. Without a Redis pool (no "external.redis"
// section), or when Start fails, it logs at panic level, which ends the
// process.
asio::awaitable<void> InitPackage(std::optional<asio::any_io_executor> loop = std::nullopt);

// Stops the subscriber (an error is logged), forgets it and joins its loop.
asio::awaitable<void> DestroyPackage();

// The process-wide subscriber; null outside InitPackage ... DestroyPackage.
// Nobody keeps it past DestroyPackage: it is bound to the loop that ends there.
std::shared_ptr<gateway::subscribe::redis::Subscribers> Subscriber();

// The subscriber's status without holding on to it (it must not outlive its
// loop); none outside InitPackage ... DestroyPackage. Any thread.
std::optional<gateway::subscribe::redis::Subscribers::Status> SubscriberStatus();

}  // namespace qf::app::subscribe
