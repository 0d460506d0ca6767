#include "push/push-subscriber.hpp"

#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "lib/logging/logging.hpp"

namespace qf::app::push {

using gateway::subscribe::Channels;
using gateway::subscribe::Source;
using logging::Logger;

// The subscriber's loop and the source on it, in the order they must go:
// the source's channels before the loop they are bound to.
struct PushSubscriber::process {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::shared_ptr<Source> source;
  std::shared_ptr<Channels> channels;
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

asio::awaitable<Error> PushSubscriber::Start(OpenSource open) {
  auto p = std::make_unique<process>();
  p->source = co_await open(p->ctx.get_executor());
  Error err = co_await p->source->Start();  // not in the if: GCC 12 would destroy it twice
  if (err) {
    // The source goes before its loop.
    p->source.reset();
    co_return err;
  }
  p->channels = std::make_shared<Channels>(p->source);
  {
    std::lock_guard lk(mu_);
    running_ = p->channels;
  }
  process_ = std::move(p);
  co_return Error{};
}

asio::awaitable<void> PushSubscriber::Stop() {
  if (process_) {
    Error err = co_await process_->source->Stop();
    if (err) Logger().Error(err);
    process_->channels->CloseAll();
  }
  {
    std::lock_guard lk(mu_);
    running_.reset();
  }
  // The loop goes last: its source is bound to it.
  process_.reset();
}

std::shared_ptr<Channels> PushSubscriber::Running() const {
  std::lock_guard lk(mu_);
  return running_;
}

std::optional<gateway::subscribe::Status> PushSubscriber::Status() const {
  std::lock_guard lk(mu_);
  if (!running_) return std::nullopt;
  return running_->GetStatus();
}

}  // namespace qf::app::push
