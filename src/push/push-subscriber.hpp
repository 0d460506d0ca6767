#pragma once
// The gateway's push subscriber. It runs on an event loop of its own: a
// thread it owns, started by Start and joined by Stop, so that the push
// source's I/O never shares a member loop and a slow consumer never holds
// up a member connection's other work. A server with a single loop shares
// it instead: there the two threads would only take turns on one core,
// handing every batch of pushes over from one to the other.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "gateway/subscribe/channels.hpp"
#include "gateway/subscribe/source.hpp"
#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::app::push {

// Start and Stop run on the server's start and stop paths; Running and
// Status may be called from any thread.
class PushSubscriber {
 public:
  // The push source, made (not started) on the given executor: the
  // subscriber's loop.
  using OpenSource =
      std::function<asio::awaitable<std::shared_ptr<gateway::subscribe::Source>>(asio::any_io_executor)>;

  PushSubscriber();
  // Joins the loop if Stop did not.
  ~PushSubscriber();
  PushSubscriber(const PushSubscriber&) = delete;
  PushSubscriber& operator=(const PushSubscriber&) = delete;

  // Before Start: run on `loop` (which outlives the subscriber) instead of
  // a loop of its own.
  void ShareLoop(asio::io_context& loop);

  // Starts the loop, makes the source on it with `open` and starts it. A
  // server that cannot be reached is noticed by the first Subscribe. The
  // source's error when it fails to start; nothing runs then.
  asio::awaitable<Error> Start(OpenSource open);

  // Stops the source (an error is logged), closes the channels' queues,
  // forgets them and joins the loop. Nothing to do when it does not run.
  asio::awaitable<void> Stop();

  // The source's channels; null outside Start ... Stop. Nobody keeps them
  // past Stop: they are bound to the loop that ends there.
  std::shared_ptr<gateway::subscribe::Channels> Running() const;

  // The source's status without holding on to it; none outside
  // Start ... Stop.
  std::optional<gateway::subscribe::Status> Status() const;

 private:
  struct process;
  std::unique_ptr<process> process_;  // the start and stop paths only
  asio::io_context* shared_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<gateway::subscribe::Channels> running_;
};

}  // namespace qf::app::push
