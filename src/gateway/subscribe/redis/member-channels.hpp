#pragma once
// MemberChannels: one sharded channel per member held on this gateway, so
// that a publisher's push for a member reaches only the gateways that hold
// it. A member's channel is subscribed (SSUBSCRIBE) when its first session
// here registers and unsubscribed when its last one ends; requests that
// come close together go out as one pipelined write per node, and a
// channel wanted and released before its write goes costs nothing.
//
// On a cluster each channel goes to the master of its slot, the channels
// of one node on one connection; a node that says MOVED, or drops channels
// of a slot it gave away, has them placed again on the new owner. A lost
// connection is dialled again with a back-off after the topology has been
// learnt again (a failover shows as a lost master), and every channel it
// held is subscribed again, pipelined, before the status stops counting it
// as waiting. Messages on every channel go to one consumer, in the order
// each node delivered them.
//
// The tasks run on a strand of the executor given; Hold and Release may be
// called from any thread, Stop awaited from any executor.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/experimental/channel.hpp>

#include "gateway/external/redis/client.hpp"
#include "gateway/external/redis/pubsub.hpp"
#include "gateway/subscribe/redis/redis.hpp"
#include "lib/asio/asio.hpp"

namespace qf::gateway::subscribe::redis {

// The channel every gateway subscribes, whose consumer the member channels'
// messages reach too.
inline constexpr std::string_view kBroadcastChannel = "/webapp";
// A member's channel: this prefix and the member id, byte for byte.
inline constexpr std::string_view kMemberChannelPrefix = "/webapp/member/";
std::string MemberChannel(std::string_view member);
// The member id of a member channel.
std::string_view MemberOf(std::string_view channel);

// How long requests gather before they go.
inline constexpr std::chrono::milliseconds kCoalesce{5};

// Channels in one SSUBSCRIBE or SUNSUBSCRIBE at most.
inline constexpr std::size_t kChannelsPerCommand = 1000;

// The commands that (un)subscribe `channels`: on a cluster one per slot
// (a node refuses channels of several slots in one), else as few as the
// per-command bound allows; `name` is SSUBSCRIBE or SUNSUBSCRIBE.
std::vector<std::vector<std::string>> ShardedCommands(std::string_view name, const std::vector<std::string>& channels,
                                                      bool cluster);

class MemberChannels : public std::enable_shared_from_this<MemberChannels> {
 public:
  // Takes each data message; the next message of that node waits for it.
  using Deliver = std::function<asio::awaitable<void>(external::redis::DataMessage)>;

  MemberChannels(asio::any_io_executor ex, std::shared_ptr<external::redis::Client> redis, Deliver deliver);
  ~MemberChannels();
  MemberChannels(const MemberChannels&) = delete;
  MemberChannels& operator=(const MemberChannels&) = delete;

  // The member's channel is wanted from now on, or no longer.
  void Hold(std::string_view member);
  void Release(std::string_view member);

  // Closes every connection (which ends their subscriptions) and returns
  // when every task has ended. Hold and Release do nothing afterwards.
  asio::awaitable<void> Stop();

  // Shorter than the broadcast subscriber's: each attempt also learns the
  // topology again, and during a failover that is how the new master is
  // found, so the channels move at most a second after it has taken over.
  Backoff ReconnectBackoff{std::chrono::milliseconds(100), std::chrono::seconds(1)};

  struct Status {
    std::size_t held = 0;     // member channels wanted
    std::size_t waiting = 0;  // of those, not subscribed since their node's connection was (re)made
    std::vector<std::string> down;  // nodes owed channels whose connection is not up ("" for none known)
  };
  // From any thread.
  Status GetStatus() const;

 private:
  using Clock = std::chrono::steady_clock;
  using signalChan = asio::experimental::channel<void(boost::system::error_code)>;
  struct command {
    std::size_t left;  // confirmations still to come
    std::uint16_t slot;
  };
  struct batch {
    std::size_t commands;
    std::size_t channels;
    bool restore;  // after the connection was (re)made
    Clock::time_point start;
  };
  // The members placed on one node, and its connection.
  struct shard {
    std::string node;
    std::shared_ptr<external::redis::Conn> conn;  // null while down
    std::size_t count = 0;  // members placed here
    std::vector<std::vector<std::string>> outbox;
    bool sending = false;
    std::deque<command> inflight;
    std::deque<batch> batches;
    std::size_t restoring = 0;
    std::unordered_multiset<std::string> leaving;  // SUNSUBSCRIBEs not yet confirmed
  };

  void request(std::string member, bool want);
  std::vector<std::string> membersOn(const shard* sh) const;
  asio::awaitable<void> flush();
  asio::awaitable<void> stop();
  asio::awaitable<void> place(std::vector<std::string> members, bool restore);
  asio::awaitable<void> rehome(std::shared_ptr<shard> sh, std::vector<std::string> only = {});
  asio::awaitable<void> run(std::shared_ptr<shard> sh);
  asio::awaitable<void> handle(const std::shared_ptr<shard>& sh, external::redis::PubSubReply reply);
  void queue(const std::shared_ptr<shard>& sh, std::string_view name, const std::vector<std::string>& channels,
             bool restore);
  asio::awaitable<void> send(std::shared_ptr<shard> sh);
  void confirmed(const std::shared_ptr<shard>& sh, std::size_t n);
  asio::awaitable<bool> pause(std::chrono::nanoseconds d);
  void taskEnded();
  void publish();

  asio::any_io_executor ex_;
  std::shared_ptr<external::redis::Client> redis_;
  Deliver deliver_;
  const bool cluster_;

  std::mutex mu_;  // requests_ and flushing_, reached from any thread
  std::unordered_map<std::string, bool> requests_;  // by member id
  bool flushing_ = false;
  bool stopped_ = false;

  // On the strand. Every member held, and the node its channel is placed
  // on (null while it is being placed): the one record a member costs.
  std::unordered_map<std::string, shard*> held_;
  std::size_t counted_ = 0;  // held as the gauge has it
  std::map<std::string, std::shared_ptr<shard>> shards_;
  signalChan stop_;
  std::size_t tasks_ = 0;
  std::shared_ptr<signalChan> allDone_;

  mutable std::mutex statusMu_;
  Status status_;
};

}  // namespace qf::gateway::subscribe::redis
