#pragma once
// A push source without a server behind it: a test publishes the payloads
// itself and says what its status tells.
#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>

#include "gateway/subscribe/message.hpp"
#include "gateway/subscribe/source.hpp"

namespace qf::gateway::subscribe::testing {

class FakeSource final : public Source {
 public:
  explicit FakeSource(asio::any_io_executor ex) : ex_(asio::make_strand(std::move(ex))) {}

  asio::any_io_executor GetExecutor() const override { return ex_; }

  // What Start answers.
  Error StartError;
  std::atomic<bool> Connected{true};
  // The reason told while not connected; set before the source is shared.
  std::string Reason = "fake source not connected";

  asio::awaitable<Error> Start() override { co_return StartError; }
  asio::awaitable<Error> Stop() override {
    std::lock_guard lk(mu_);
    for (auto& [name, q] : queues_) shut(*q);
    queues_.clear();
    co_return Error{};
  }
  asio::awaitable<Result<std::shared_ptr<PayloadChan>>> Subscribe(std::string channel) override {
    auto consumer = co_await asio::this_coro::executor;
    std::lock_guard lk(mu_);
    if (queues_.contains(channel)) co_return Error::Make<ChannelExistError>(channel);
    auto q = std::make_shared<PayloadChan>(std::move(consumer), 0);
    queues_.emplace(std::move(channel), q);
    co_return q;
  }
  asio::awaitable<Error> Unsubscribe(std::string channel) override {
    std::lock_guard lk(mu_);
    auto it = queues_.find(channel);
    if (it == queues_.end()) co_return Error::Make<ChannelIsNotExistError>(channel);
    shut(*it->second);
    queues_.erase(it);
    co_return Error{};
  }
  Status GetStatus() const override {
    std::lock_guard lk(mu_);
    const bool connected = Connected.load();
    return {connected, queues_.size(), connected ? std::string() : Reason};
  }

  // Hands `payloads` to the channel's consumer as one batch, on the
  // source's executor; false when the channel is not subscribed or its
  // queue closes first.
  asio::awaitable<bool> PublishBatch(std::string channel, Payloads payloads) {
    co_return co_await asio::co_spawn(ex_, publish(std::move(channel), std::move(payloads)), asio::use_awaitable);
  }
  // A batch of one.
  asio::awaitable<bool> Publish(std::string channel, std::string payload) {
    Payloads one;
    one.push_back(std::move(payload));
    co_return co_await PublishBatch(std::move(channel), std::move(one));
  }

 private:
  static void shut(PayloadChan& q) {
    q.close();
    q.cancel();
  }
  asio::awaitable<bool> publish(std::string channel, Payloads payloads) {
    std::shared_ptr<PayloadChan> q;
    {
      std::lock_guard lk(mu_);
      auto it = queues_.find(channel);
      if (it == queues_.end()) co_return false;
      q = it->second;
    }
    auto [ec] = co_await q->async_send(boost::system::error_code{}, std::move(payloads),
                                       asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }

  asio::any_io_executor ex_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<PayloadChan>> queues_;
};

}  // namespace qf::gateway::subscribe::testing
