#include "gateway/subscribe/channels.hpp"

#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>

#include "lib/logging/entry-limit.hpp"
#include "lib/logging/logging.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::gateway::subscribe {

namespace {

logging::SharedEntryLimit& messageEntries() {
  static logging::SharedEntryLimit limit;
  return limit;
}

void tellHeldBack(std::uint32_t n) {
  if (n > 0) logging::Logger().Errorf("Subscriber: {} more entries about push messages held back", n);
}

}  // namespace

bool MessageEntryPasses() {
  std::uint32_t heldBack = 0;
  if (!messageEntries().Pass(logging::EntryLimit::Clock::now(), heldBack)) return false;
  tellHeldBack(heldBack);
  return true;
}

void TellHeldBackMessageEntries() { tellHeldBack(messageEntries().TakeHeldBack()); }

namespace {

using boost::system::error_code;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

// One payload received on `channel`: its message, or none when it is no
// push message (told in one error entry).
std::optional<Message> decodeReceived(std::string_view channel, std::string_view payload) {
  metrics::Add(metrics::Counter::PushReceived);
  auto decoded = DecodeMessage(payload);
  if (!decoded) {
    metrics::Add(metrics::Counter::PushUndecodable);
    if (!MessageEntryPasses()) return std::nullopt;
    // The payload is the publisher's, and the decoder's error may quote it.
    logging::Logger().Errorf("Subscriber: Cannot unmarshal data[{}] of Channel[{}] {}",
                             util::encoding::QuoteCut(payload), channel,
                             util::encoding::EscapeCut(decoded.error().Message()));
    return std::nullopt;
  }
  return std::move(*decoded);
}

// Ends a hand-over that waits on `queue` too (closing alone would leave
// a waiting send waiting); a receive after the close completes at once.
void shut(MessageChan& queue) {
  queue.close();
  queue.cancel();
}

// Until the source closes `from` or the consumer's queue is shut. A batch
// of payloads goes on as one batch of messages; each payload's text is let
// go once decoded, so a large one is not held twice.
asio::awaitable<void> relay(std::string channel, std::shared_ptr<PayloadChan> from, std::shared_ptr<MessageChan> to) {
  for (;;) {
    auto [ec, payloads] = co_await from->async_receive(asTuple);
    if (ec) break;
    Messages batch;
    batch.reserve(payloads.size());
    for (std::string& payload : payloads) {
      if (std::optional<Message> m = decodeReceived(channel, payload)) batch.push_back(std::move(*m));
      std::string().swap(payload);
    }
    if (batch.empty()) continue;
    auto [sent] = co_await to->async_send(error_code{}, std::move(batch), asTuple);
    if (sent) break;
  }
  to->close();
}

}  // namespace

Channels::Channels(std::shared_ptr<Source> source) : source_(std::move(source)) {}

asio::awaitable<Result<std::shared_ptr<MessageChan>>> Channels::Subscribe(std::string channel) {
  auto consumer = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(GetExecutor(), subscribe(std::move(channel), std::move(consumer)),
                                    asio::use_awaitable);
}

asio::awaitable<Result<std::shared_ptr<MessageChan>>> Channels::subscribe(std::string channel,
                                                                         asio::any_io_executor consumer) {
  auto payloads = co_await source_->Subscribe(channel);
  if (!payloads) co_return payloads.error();
  auto queue = std::make_shared<MessageChan>(std::move(consumer), 0);
  {
    std::lock_guard lk(mu_);
    queues_[channel] = queue;
  }
  asio::co_spawn(GetExecutor(), relay(std::move(channel), std::move(*payloads), queue), asio::detached);
  co_return queue;
}

asio::awaitable<Error> Channels::Unsubscribe(std::string channel) {
  if (auto queue = forget(channel)) shut(*queue);
  co_return co_await source_->Unsubscribe(std::move(channel));
}

void Channels::CloseAll() {
  std::map<std::string, std::shared_ptr<MessageChan>> all;
  {
    std::lock_guard lk(mu_);
    all.swap(queues_);
  }
  for (auto& [name, queue] : all) shut(*queue);
  TellHeldBackMessageEntries();
}

std::shared_ptr<MessageChan> Channels::forget(const std::string& channel) {
  std::lock_guard lk(mu_);
  auto it = queues_.find(channel);
  if (it == queues_.end()) return nullptr;
  auto queue = std::move(it->second);
  queues_.erase(it);
  return queue;
}

}  // namespace qf::gateway::subscribe
