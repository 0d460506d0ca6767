#include "push/push-subscriber.hpp"

#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "lib/logging/logging.hpp"

namespace qf::app::push {

using gateway::subscribe::Channels;
using gateway::subscribe::Source;
using logging::Logger;

// The subscriber's loop and the source on it, in the order they must go:
// the source's channels before the loop they are bound to. The loop is its
// own, on a thread of its own, unless it was given one to share.
struct PushSubscriber::process {
  std::unique_ptr<asio::io_context> own;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::io_context::executor_type ex;
  std::shared_ptr<Source> source;
  std::shared_ptr<Channels> channels;
  std::thread thread;

  explicit process(asio::io_context* shared)
      : own(shared ? nullptr : std::make_unique<asio::io_context>(1)), ex((shared ? *shared : *own).get_executor()) {
    if (!own) return;
    work.emplace(asio::make_work_guard(*own));
    thread = std::thread([this] { own->run(); });
  }
  // Whatever still waits on its own loop is dropped, not run.
  ~process() {
    if (!own) return;
    work.reset();
    own->stop();
    if (thread.joinable()) thread.join();
  }
};

PushSubscriber::PushSubscriber() = default;

PushSubscriber::~PushSubscriber() = default;

void PushSubscriber::ShareLoop(asio::io_context& loop) { shared_ = &loop; }

asio::awaitable<Error> PushSubscriber::Start(OpenSource open) {
  auto p = std::make_unique<process>(shared_);
  p->source = co_await open(p->ex);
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
