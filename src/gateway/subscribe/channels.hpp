#pragma once
// Channels: the push messages of a source's channels, each payload decoded
// here, once, whatever source it came from. A channel's payloads are taken
// from the source's queue by a task of its own on the source's executor,
// decoded (counted as received; an undecodable one counted, logged and
// skipped) and handed to the channel's message queue, each batch of
// payloads as one batch of messages, waiting for the consumer.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "gateway/subscribe/message.hpp"
#include "gateway/subscribe/source.hpp"
#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::subscribe {

// Whether an entry about a push message that cannot be served (one that
// does not decode, one of a kind this gateway does not serve) may be
// written now: at most EntryLimit::kPerSecond such entries a second for the
// whole subscriber, whatever the channels and publishers, so that a
// publisher's flood cannot fill the disk. The first to pass after some
// were held back is preceded by "Subscriber: N more entries about push
// messages held back"; the counters count every message. Any thread.
bool MessageEntryPasses();
// Tells what is held back, if anything; at the subscriber's end.
void TellHeldBackMessageEntries();

class Channels {
 public:
  // `source` is started and stopped by its owner.
  explicit Channels(std::shared_ptr<Source> source);
  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

  // The source's executor, where the decoding tasks run.
  asio::any_io_executor GetExecutor() const { return source_->GetExecutor(); }

  // The channel's message queue (receive only), closed when the channel
  // ends. It belongs to the caller's executor, whose context outlives the
  // source. The source's error, when it cannot subscribe.
  asio::awaitable<Result<std::shared_ptr<MessageChan>>> Subscribe(std::string channel);
  // Closes the channel's queue at once, then leaves the channel on the
  // source.
  asio::awaitable<Error> Unsubscribe(std::string channel);

  // Closes every queue still open, ending their decoding tasks' hand-overs:
  // once the source has stopped, nothing more comes on them.
  void CloseAll();

  Status GetStatus() const { return source_->GetStatus(); }

 private:
  asio::awaitable<Result<std::shared_ptr<MessageChan>>> subscribe(std::string channel, asio::any_io_executor consumer);
  // Takes the queue out of the map; null when it is not there.
  std::shared_ptr<MessageChan> forget(const std::string& channel);

  std::shared_ptr<Source> source_;
  std::mutex mu_;  // queues_
  std::map<std::string, std::shared_ptr<MessageChan>> queues_;
};

}  // namespace qf::gateway::subscribe
