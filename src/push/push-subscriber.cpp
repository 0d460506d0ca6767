#include "push/push-subscriber.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "lib/logging/logging.hpp"

namespace qf::app::push {

using gateway::subscribe::redis::Subscribers;
using logging::Logger;

// The subscriber's loop and the subscriber on it, in the order they must
// go: the subscriber's channels before the loop they are bound to.
struct PushSubscriber::process {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::shared_ptr<Subscribers> subscriber;
  std::thread thread;

  process() : thread([this] { ctx.run(); }) {}
  // Whatever still waits on the loop is dropped, not run.
  ~process() {
    work.reset();
    ctx.stop();
    if (thread.joinable()) thread.join();
  }
};

PushSubscriber::PushSubscriber() = default;

PushSubscriber::~PushSubscriber() = default;

asio::awaitable<void> PushSubscriber::Start(std::shared_ptr<gateway::external::redis::Client> redis) {
  if (!redis) Logger().PanicText("Subscriber: no Redis pool: the \"external.redis\" section is missing from the configuration");
  auto p = std::make_unique<process>();
  p->subscriber = std::make_shared<Subscribers>(p->ctx.get_executor());
  p->subscriber->Reconnect = [redis](asio::any_io_executor ex) { return redis->Borrow(std::move(ex)); };
  p->subscriber->Conn = co_await redis->Borrow(p->subscriber->GetExecutor());
  Error err = co_await p->subscriber->Start();
  if (err) Logger().Panic(err);
  {
    std::lock_guard lk(mu_);
    running_ = p->subscriber;
  }
  process_ = std::move(p);
}

asio::awaitable<void> PushSubscriber::Stop() {
  if (auto s = Running()) {
    Error err = co_await s->Stop();
    if (err) Logger().Error(err);
  }
  {
    std::lock_guard lk(mu_);
    running_.reset();
  }
  // The loop goes last: its subscriber is bound to it.
  process_.reset();
}

std::shared_ptr<Subscribers> PushSubscriber::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::optional<Subscribers::Status> PushSubscriber::Status() const {
  std::lock_guard lk(mu_);
  if (!running_) return std::nullopt;
  return running_->GetStatus();
}

}  // namespace qf::app::push
