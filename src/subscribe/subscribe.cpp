#include "subscribe/subscribe.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "lib/logging/logging.hpp"

namespace qf::app::subscribe {

namespace {

using gateway::subscribe::redis::Subscribers;
using logging::Logger;

// The subscriber's loop and the subscriber on it, in the order they must
// go: the subscriber's channels before the loop they are bound to.
struct process {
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

std::mutex mu;
std::unique_ptr<process> theProcess;  // written on the start and stop paths
std::shared_ptr<Subscribers> theSubscriber;

void publish(std::shared_ptr<Subscribers> s) {
  std::lock_guard lk(mu);
  theSubscriber = std::move(s);
}

}  // namespace

asio::awaitable<void> InitPackage(std::shared_ptr<gateway::external::redis::Pool> pool) {
  if (!pool) Logger().PanicText("Subscriber: no Redis pool: the \"external.redis\" section is missing from the configuration");
  auto p = std::make_unique<process>();
  p->subscriber = std::make_shared<Subscribers>(p->ctx.get_executor());
  p->subscriber->Reconnect = [pool](asio::any_io_executor ex) { return pool->Borrow(std::move(ex)); };
  p->subscriber->Conn = co_await pool->Borrow(p->subscriber->GetExecutor());
  Error err = co_await p->subscriber->Start();
  if (err) Logger().Panic(err);
  publish(p->subscriber);
  theProcess = std::move(p);
}

asio::awaitable<void> DestroyPackage() {
  if (auto s = Subscriber()) {
    Error err = co_await s->Stop();
    if (err) Logger().Error(err);
  }
  publish(nullptr);
  // The loop goes last: its subscriber is bound to it.
  theProcess.reset();
}

std::optional<Subscribers::Status> SubscriberStatus() {
  std::lock_guard lk(mu);
  if (!theSubscriber) return std::nullopt;
  return theSubscriber->GetStatus();
}

std::shared_ptr<Subscribers> Subscriber() {
  std::lock_guard lk(mu);
  return theSubscriber;
}

}  // namespace qf::app::subscribe
