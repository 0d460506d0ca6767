#pragma once
// The gateway's push subscriber. It runs on an event loop of its own: a
// thread it owns, started by Start and joined by Stop, so that Redis I/O
// never shares a member loop and a slow consumer never holds up a member
// connection's other work.
#include <memory>
#include <mutex>
#include <optional>

#include "gateway/external/redis/client.hpp"
#include "gateway/subscribe/redis/redis.hpp"
#include "lib/asio/asio.hpp"

namespace qf::app::push {

// Start and Stop run on the server's start and stop paths; Running and
// Status may be called from any thread.
class PushSubscriber {
 public:
  PushSubscriber();
  // Joins the loop if Stop did not.
  ~PushSubscriber();
  PushSubscriber(const PushSubscriber&) = delete;
  PushSubscriber& operator=(const PushSubscriber&) = delete;

  // Starts the loop, borrows one connection from `redis` and starts the
  // subscriber on it; a reconnect borrows from `redis` too (on a cluster
  // the next node that answers, under sentinels the master they name). A Redis server
  // that cannot be reached is noticed by the first Subscribe. Without a
  // Redis pool (no "external.redis" section), or when Start fails, it logs
  // at panic level, which ends the process.
  asio::awaitable<void> Start(std::shared_ptr<gateway::external::redis::Client> redis);

  // Stops the subscriber (an error is logged), forgets it and joins its
  // loop. Nothing to do when it does not run.
  asio::awaitable<void> Stop();

  // The subscriber; null outside Start ... Stop. Nobody keeps it past Stop:
  // it is bound to the loop that ends there.
  std::shared_ptr<gateway::subscribe::redis::Subscribers> Running() const;

  // The subscriber's status without holding on to it; none outside
  // Start ... Stop.
  std::optional<gateway::subscribe::redis::Subscribers::Status> Status() const;

 private:
  struct process;
  std::unique_ptr<process> process_;  // the start and stop paths only
  mutable std::mutex mu_;
  std::shared_ptr<gateway::subscribe::redis::Subscribers> running_;
};

}  // namespace qf::app::push
