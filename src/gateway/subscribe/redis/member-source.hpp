#pragma once
// The push source of member routing: the broadcast subscriber for the
// ordinary channels ("/webapp" among them) and the member channels beside
// it, whose messages reach the consumer of `into` (the broadcast channel)
// as if they had come on it: a publisher sends the same push JSON either
// way, and it is decoded and dispatched the same way.
#include <memory>
#include <mutex>
#include <string>

#include "gateway/subscribe/redis/member-channels.hpp"
#include "gateway/subscribe/redis/redis.hpp"
#include "gateway/subscribe/source.hpp"

namespace qf::gateway::subscribe::redis {

class MemberSource final : public Source, public std::enable_shared_from_this<MemberSource> {
 public:
  // `into`: the channel whose consumer takes the member channels' messages.
  MemberSource(std::shared_ptr<Subscribers> broadcast, std::shared_ptr<external::redis::Client> redis, std::string into);
  ~MemberSource() override;

  asio::any_io_executor GetExecutor() const override { return broadcast_->GetExecutor(); }
  asio::awaitable<Error> Start() override;
  // Stops the member channels, then the broadcast subscriber.
  asio::awaitable<Error> Stop() override;
  // `into` gets a queue of its own, fed by the broadcast subscriber's
  // queue and by the member channels; any other channel is the broadcast
  // subscriber's.
  asio::awaitable<Result<std::shared_ptr<PayloadChan>>> Subscribe(std::string channel) override;
  asio::awaitable<Error> Unsubscribe(std::string channel) override;
  // Connected while the broadcast subscriber is and no member channel
  // waits; the reason names the nodes that are down and how many wait.
  Status GetStatus() const override;

  // The member's first session here registered, or its last one ended.
  MemberChannels& Members() { return *members_; }

 private:
  asio::awaitable<void> deliver(external::redis::DataMessage m);
  asio::awaitable<void> forward(std::shared_ptr<PayloadChan> from);
  void endOut();

  std::shared_ptr<Subscribers> broadcast_;
  std::shared_ptr<MemberChannels> members_;
  const std::string into_;
  mutable std::mutex mu_;
  std::shared_ptr<PayloadChan> out_;  // while `into` is subscribed
};

// The status line readiness shows while member channels wait; empty when
// none does.
std::string MemberChannelsReason(const MemberChannels::Status& s);

}  // namespace qf::gateway::subscribe::redis
