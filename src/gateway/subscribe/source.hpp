#pragma once
// A push source: where the payloads of push messages come from, by channel
// (one Redis connection in pub/sub mode, `redis::Subscribers`). It knows
// nothing of what a payload holds: Channels decodes them, once, for every
// source alike.
//
// A source runs its tasks on one executor of its own (GetExecutor); every
// operation may be awaited from any executor, and GetStatus called from any
// thread. What a source does while its server is away (reconnect, back-off,
// subscribe again) is its own business; its status tells whether it is
// connected and why not.
//
// Another kind of source (a Redis Cluster or Sentinel one, sharded
// channels subscribed and left at run time, a second source beside the
// first) implements the same operations: channels come and go through
// Subscribe and Unsubscribe whenever the source runs.
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::subscribe {

// A channel's payloads that came together (one or more), in the order
// received.
using Payloads = std::vector<std::string>;
// A channel's payloads as received: capacity 0, so the source hands over
// what it has read of the channel in one go (never an empty batch) and
// reads on only once the consumer took it; closed by the source when the
// channel ends. Safe to use from any thread.
using PayloadChan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Payloads)>;

// What readiness and the metrics see of a source.
struct Status {
  bool connected = false;    // the connection its channels are subscribed on is live
  std::size_t channels = 0;  // channels subscribed
  std::string reason;        // while not connected: why, in one short line
};

class Source {
 public:
  virtual ~Source() = default;

  // Where its tasks run.
  virtual asio::any_io_executor GetExecutor() const = 0;

  virtual asio::awaitable<Error> Start() = 0;
  // Ends the source and returns when every queue it handed out is closed.
  // Stop must have returned before the source goes.
  virtual asio::awaitable<Error> Stop() = 0;

  // The channel's payload queue (receive only), closed when the channel
  // ends. It belongs to the caller's executor, whose context outlives the
  // source. A channel already subscribed fails with ChannelExistError.
  virtual asio::awaitable<Result<std::shared_ptr<PayloadChan>>> Subscribe(std::string channel) = 0;
  // Closes the channel's queue at once (a hand-over waiting on it ends
  // unsent), then leaves the channel; a channel not subscribed fails with
  // ChannelIsNotExistError.
  virtual asio::awaitable<Error> Unsubscribe(std::string channel) = 0;

  // Any thread.
  virtual Status GetStatus() const = 0;
};

}  // namespace qf::gateway::subscribe
