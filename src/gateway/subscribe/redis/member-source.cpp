/*
 * Merges two push streams into one queue: batches from the broadcast subscriber's queue for
 * `into_`, and single messages from the member channels. Subscribing to `into_` creates that queue
 * and starts `forward`, while `deliver` is called by the member channels' tasks; both send to
 * `out_`, which `mu_` guards and which is null while nobody is subscribed. Other channels pass
 * straight through to the broadcast subscriber. Status combines both sides.
 */
#include "gateway/subscribe/redis/member-source.hpp"

#include <boost/asio/as_tuple.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "gateway/subscribe/message.hpp"

namespace qf::gateway::subscribe::redis {

namespace {
using boost::system::error_code;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

std::string MemberChannelsReason(const MemberChannels::Status& s) {
  if (s.waiting == 0 && s.down.empty()) return {};
  // With 3 waiting of 10 held and one nameless node down, the line reads "member channels: 3 of 10
  // not subscribed (Redis node (no node known) down)".
  std::string line = fmt::format("member channels: {} of {} not subscribed", s.waiting, s.held);
  if (!s.down.empty()) {
    std::vector<std::string> nodes;
    for (const auto& n : s.down) nodes.push_back(n.empty() ? "(no node known)" : n);
    line += fmt::format(" (Redis node {} down)", fmt::join(nodes, ", "));
  }
  return line;
}

MemberSource::MemberSource(std::shared_ptr<Subscribers> broadcast, std::shared_ptr<external::redis::Client> redis,
                           std::string into)
    : broadcast_(std::move(broadcast)), into_(std::move(into)) {
  // The member channels' tasks end in Stop, before the source goes.
  members_ = std::make_shared<MemberChannels>(broadcast_->GetExecutor(), std::move(redis),
                                              [this](external::redis::DataMessage m) { return deliver(std::move(m)); });
}

MemberSource::~MemberSource() = default;

asio::awaitable<Error> MemberSource::Start() { co_return co_await broadcast_->Start(); }

// A hand-over waiting on a closed queue would wait on: it is cancelled.
void MemberSource::endOut() {
  std::shared_ptr<PayloadChan> out;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock, so of two overlapping calls only one gets the queue and the other
    // returns early.
    out = std::move(out_);
  }
  if (!out) return;
  out->cancel();
  out->close();
}

asio::awaitable<Error> MemberSource::Stop() {
  // Must come first: a member task may be waiting in `deliver` for the consumer, and the Stop
  // below returns only when those tasks have ended.
  endOut();
  co_await members_->Stop();
  co_return co_await broadcast_->Stop();
}

asio::awaitable<Result<std::shared_ptr<PayloadChan>>> MemberSource::Subscribe(std::string channel) {
  if (channel != into_) co_return co_await broadcast_->Subscribe(std::move(channel));
  {
    std::lock_guard lk(mu_);
    // The lock is not held across the co_await below; of two overlapping calls, the broadcast
    // subscriber refuses the second with the same error.
    if (out_) co_return Error::Make<ChannelExistError>(channel);
  }
  auto from = co_await broadcast_->Subscribe(channel);
  if (!from) co_return from.error();
  auto out = std::make_shared<PayloadChan>(co_await asio::this_coro::executor, 0);
  {
    std::lock_guard lk(mu_);
    // Set before `forward` is spawned, which ends as soon as it finds no queue.
    out_ = out;
  }
  asio::co_spawn(broadcast_->GetExecutor(), forward(std::move(*from)), asio::detached);
  co_return out;
}

asio::awaitable<Error> MemberSource::Unsubscribe(std::string channel) {
  if (channel != into_) co_return co_await broadcast_->Unsubscribe(std::move(channel));
  {
    std::lock_guard lk(mu_);
    if (!out_) co_return Error::Make<ChannelIsNotExistError>(channel);
  }
  endOut();
  co_return co_await broadcast_->Unsubscribe(std::move(channel));
}

// The broadcast channel's batches, on to the consumer's queue; ends when
// either queue closes.
asio::awaitable<void> MemberSource::forward(std::shared_ptr<PayloadChan> from) {
  for (;;) {
    auto [ec, payloads] = co_await from->async_receive(asTuple);
    if (ec) co_return;
    std::shared_ptr<PayloadChan> out;
    {
      std::lock_guard lk(mu_);
      out = out_;
    }
    if (!out) co_return;
    auto [sent] = co_await out->async_send(error_code{}, std::move(payloads), asTuple);
    if (sent) co_return;
  }
}

asio::awaitable<void> MemberSource::deliver(external::redis::DataMessage m) {
  std::shared_ptr<PayloadChan> out;
  {
    std::lock_guard lk(mu_);
    out = out_;
  }
  // Nobody consumes before OnStart or after OnStop: the message is dropped.
  if (!out) co_return;
  Payloads one;
  one.push_back(std::move(m.Data));  // moved: a list initialiser would copy it
  (void)co_await out->async_send(error_code{}, std::move(one), asTuple);
}

Status MemberSource::GetStatus() const {
  Status s = broadcast_->GetStatus();
  const auto m = members_->GetStatus();
  // 2 broadcast channels and 5 held members give 7.
  s.channels += m.held;
  // A lost broadcast connection keeps its own reason; the member channels' reason shows only while
  // that connection is up.
  if (!s.connected) return s;
  if (std::string why = MemberChannelsReason(m); !why.empty()) {
    s.connected = false;
    s.reason = std::move(why);
  }
  return s;
}

}  // namespace qf::gateway::subscribe::redis
