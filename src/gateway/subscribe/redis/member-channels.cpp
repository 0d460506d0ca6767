/*
 * Keeps a sharded Redis subscription for each held member on the node that serves its channel's
 * slot, and hands what arrives to a callback. Requests are only noted under a lock; a flush task
 * gathers them and assigns new members to shards, and each shard's own task connects, subscribes,
 * receives and, after a loss, moves or restores its members. The member map and the shards are
 * touched on one strand alone and need no lock, but what was read before a wait may have changed
 * after it.
 */
#include "gateway/subscribe/redis/member-channels.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "gateway/external/redis/cluster-protocol.hpp"
#include "lib/logging/logging.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::gateway::subscribe::redis {

namespace {

namespace ex = asio::experimental;
namespace rds = external::redis;
using boost::system::error_code;
using logging::Logger;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

std::string_view MemberOf(std::string_view channel) {
  if (channel.starts_with(kMemberChannelPrefix)) channel.remove_prefix(kMemberChannelPrefix.size());
  return channel;
}

std::string MemberChannel(std::string_view member) {
  std::string out(kMemberChannelPrefix);
  out.append(member);
  return out;
}

// Splits `channels` into commands of at most kChannelsPerCommand each: with a limit of 2, five
// channels of one slot give commands of 2, 2 and 1. In a cluster a command may name channels of
// one slot only, hence the grouping.
std::vector<std::vector<std::string>> ShardedCommands(std::string_view name, const std::vector<std::string>& channels,
                                                      bool cluster) {
  std::vector<std::vector<std::string>> out;
  auto add = [&](const std::vector<const std::string*>& group) {
    for (std::size_t i = 0; i < group.size(); i += kChannelsPerCommand) {
      std::vector<std::string> cmd{std::string(name)};
      for (std::size_t j = i; j < std::min(group.size(), i + kChannelsPerCommand); ++j) cmd.push_back(*group[j]);
      out.push_back(std::move(cmd));
    }
  };
  if (!cluster) {
    std::vector<const std::string*> all;
    for (const auto& c : channels) all.push_back(&c);
    add(all);
    return out;
  }
  std::map<std::uint16_t, std::vector<const std::string*>> bySlot;
  for (const auto& c : channels) bySlot[rds::KeySlot(c)].push_back(&c);
  for (const auto& [slot, group] : bySlot) add(group);
  return out;
}

MemberChannels::MemberChannels(asio::any_io_executor ex, std::shared_ptr<rds::Client> redis, Deliver deliver)
    : ex_(asio::make_strand(std::move(ex))),
      redis_(std::move(redis)),
      deliver_(std::move(deliver)),
      cluster_(redis_ && redis_->GetKind() == rds::Client::Kind::Cluster),
      stop_(ex_, 0) {}

MemberChannels::~MemberChannels() = default;

void MemberChannels::Hold(std::string_view member) { request(std::string(member), true); }
void MemberChannels::Release(std::string_view member) { request(std::string(member), false); }

// The latest request per member wins; one flush task at a time takes
// whatever has come since it last looked.
void MemberChannels::request(std::string member, bool want) {
  {
    std::lock_guard lk(mu_);
    if (stopped_) return;
    requests_[std::move(member)] = want;
    if (flushing_) return;
    // Set under the lock that guards requests_: a request either finds a flush that has yet to
    // look again, or starts one, so none is left lying.
    flushing_ = true;
  }
  asio::co_spawn(ex_, shared_from_this()->flush(), asio::detached);
}

asio::awaitable<void> MemberChannels::flush() {
  auto self = shared_from_this();
  ++tasks_;
  for (;;) {
    // Members arrive in bursts (a reconnect storm, a deploy): a short wait
    // lets a burst go as one write per node.
    if (!co_await pause(kCoalesce)) {
      std::lock_guard lk(mu_);
      flushing_ = false;
      break;
    }
    std::unordered_map<std::string, bool> requests;
    {
      std::lock_guard lk(mu_);
      requests.swap(requests_);
      if (requests.empty() || stopped_) {
        flushing_ = false;
        break;
      }
    }
    std::vector<std::string> add;
    std::map<shard*, std::vector<std::string>> drop;
    for (auto& [member, want] : requests) {
      if (want) {
        // Null marks a member wanted but not yet on a shard. One already held is not subscribed a
        // second time.
        if (held_.emplace(member, nullptr).second) add.push_back(member);
        continue;
      }
      auto it = held_.find(member);
      if (it == held_.end()) continue;
      shard* sh = it->second;
      held_.erase(it);
      // Not placed: on its way to a node, where it is not placed now that
      // it is no longer wanted.
      if (sh == nullptr) continue;
      --sh->count;
      if (sh->conn) drop[sh].push_back(MemberChannel(member));
    }
    for (auto& [sh, channels] : drop) {
      // Noted before the command goes out, so that handle can tell the answer to it from a channel
      // the node drops by itself.
      for (const auto& c : channels) sh->leaving.insert(c);
      queue(shards_.at(sh->node), "SUNSUBSCRIBE", channels, false);
    }
    co_await place(std::move(add), false);
    publish();
  }
  taskEnded();
}

// Assigns members to the shard of their slot's node, making the shard and its task when there is
// none. `restore` marks members moved from another shard, whose new subscriptions count as waiting
// until confirmed.
asio::awaitable<void> MemberChannels::place(std::vector<std::string> members, bool restore) {
  std::map<std::string, std::vector<std::string>> byNode;
  for (auto& m : members) {
    auto node = co_await redis_->NodeOf(rds::KeySlot(MemberChannel(m)));
    // No node known (none answers): held apart until one does.
    byNode[node ? *node : std::string()].push_back(std::move(m));
  }
  if (stopped_) co_return;
  for (auto& [node, list] : byNode) {
    // Released (or placed by another task) while its node was looked up.
    std::erase_if(list, [&](const std::string& m) {
      auto it = held_.find(m);
      return it == held_.end() || it->second != nullptr;
    });
    if (list.empty()) continue;
    auto& sh = shards_[node];
    const bool fresh = !sh;
    if (fresh) {
      sh = std::make_shared<shard>();
      sh->node = node;
    }
    std::vector<std::string> channels;
    channels.reserve(list.size());
    for (const auto& m : list) {
      held_[m] = sh.get();
      ++sh->count;
      channels.push_back(MemberChannel(m));
    }
    if (sh->conn) queue(sh, "SSUBSCRIBE", channels, restore);
    // Started once it holds its channels: it may run at once, and it ends
    // when it holds none.
    if (fresh) asio::co_spawn(ex_, run(sh), asio::detached);
  }
}

std::vector<std::string> MemberChannels::membersOn(const shard* sh) const {
  std::vector<std::string> out;
  out.reserve(sh->count);
  for (const auto& [member, on] : held_) {
    if (on == sh) out.push_back(member);
  }
  return out;
}

// Members whose channel's slot another node serves now go there; `only`
// limits the look to some of them.
asio::awaitable<void> MemberChannels::rehome(std::shared_ptr<shard> sh, std::vector<std::string> only) {
  std::vector<std::string> moving;
  const std::vector<std::string> look = only.empty() ? membersOn(sh.get()) : std::move(only);
  for (const auto& m : look) {
    auto node = co_await redis_->NodeOf(rds::KeySlot(MemberChannel(m)));
    if (node && *node != sh->node) moving.push_back(m);
  }
  // Taken off only when still on this node after the looks.
  std::erase_if(moving, [&](const std::string& m) {
    auto it = held_.find(m);
    if (it == held_.end() || it->second != sh.get()) return true;
    // place passes over a member that already has a shard, so the pointer is cleared first. The
    // count goes down with it, being the number of held_ entries that point at the shard.
    it->second = nullptr;
    --sh->count;
    return false;
  });
  if (!moving.empty()) co_await place(std::move(moving), true);
}

// One shard's life, until it holds no member or the object stops. Losing the last member does not
// end a connected shard: the receive loop runs until the connection fails.
asio::awaitable<void> MemberChannels::run(std::shared_ptr<shard> sh) {
  auto self = shared_from_this();
  ++tasks_;
  auto delay = ReconnectBackoff.Initial;
  bool lostTold = false;
  while (!stopped_ && sh->count > 0) {
    std::shared_ptr<rds::Conn> c;
    if (!sh->node.empty()) c = co_await redis_->BorrowNode(ex_, sh->node);
    // stop() closes the connections it finds in the shards; one borrowed while it ran is not there
    // yet and is closed here.
    if (stopped_) {
      if (c) (void)c->Close();
      break;
    }
    if (!c || c->Err()) {
      if (!lostTold) {
        Logger().Warnf("Subscriber: Redis node {} not reachable for {} member channel(s): {}; retrying",
                       sh->node.empty() ? "(none known)" : sh->node, sh->count,
                       c ? c->Err() : Error::New("no node serves their slots"));
        lostTold = true;
      }
      publish();
      if (!co_await pause(delay)) break;
      // The waits go Initial, twice that, four times that, up to Max; a connection made starts
      // them over.
      delay = std::min(delay * 2, ReconnectBackoff.Max);
      // The node may be gone for good (a failover): the topology is learnt
      // again and what it no longer serves moves.
      (void)co_await redis_->Refresh();
      co_await rehome(sh);
      continue;
    }
    delay = ReconnectBackoff.Initial;
    // Set before queue, which does nothing without a connection. There is no wait from here to the
    // queueing, so a member placed later is not in the list and is queued by place instead.
    sh->conn = c;
    std::vector<std::string> all = membersOn(sh.get());
    for (auto& m : all) m = MemberChannel(m);
    queue(sh, "SSUBSCRIBE", all, true);
    publish();
    rds::PubSubConn pubsub(c);
    Error lost;
    for (;;) {
      auto r = co_await pubsub.Receive();
      if (!r) {
        lost = r.error();
        break;
      }
      co_await handle(sh, std::move(*r));
    }
    (void)c->Close();
    // No answers to the old commands will come; left in place, they would be credited with the new
    // connection's first confirmations. `sending` stays as it is, since a writer still out clears
    // it itself.
    sh->conn.reset();
    sh->outbox.clear();
    sh->inflight.clear();
    sh->batches.clear();
    sh->leaving.clear();
    sh->restoring = 0;
    if (stopped_) break;
    metrics::Add(metrics::Counter::RedisConnectionLost);
    Logger().Warnf("Subscriber: Redis node {} lost: {}; {} member channel(s) to subscribe again", sh->node, lost,
                   sh->count);
    lostTold = true;
    publish();
    (void)co_await redis_->Refresh();
    co_await rehome(sh);
  }
  // Once its task ends the shard must leave the map, or place would reuse it and nothing would
  // connect it. After a stop the map is left to stop().
  if (auto it = shards_.find(sh->node); !stopped_ && sh->count == 0 && it != shards_.end() && it->second == sh) {
    shards_.erase(it);
  }
  if (sh->conn) (void)sh->conn->Close();
  publish();
  taskEnded();
}

asio::awaitable<void> MemberChannels::handle(const std::shared_ptr<shard>& sh, rds::PubSubReply reply) {
  if (auto* m = std::get_if<rds::DataMessage>(&reply)) {
    co_await deliver_(std::move(*m));
    co_return;
  }
  if (auto* s = std::get_if<rds::Subscription>(&reply)) {
    if (s->Kind == "ssubscribe") {
      confirmed(sh, 1);
    } else if (s->Kind == "sunsubscribe") {
      // Looked up before held_: a member released and held again before the answer is in both, and
      // the answer belongs to the earlier command.
      if (auto it = sh->leaving.find(s->Channel); it != sh->leaving.end()) {
        sh->leaving.erase(it);
        confirmed(sh, 1);
      } else if (auto it = held_.find(std::string(MemberOf(s->Channel))); it != held_.end() && it->second == sh.get()) {
        // The node gave the channel's slot away and dropped it by itself.
        metrics::Add(metrics::Counter::RedisRedirects);
        std::vector<std::string> one(1, it->first);  // before the wait, which may change held_
        (void)co_await redis_->Refresh();
        co_await rehome(sh, std::move(one));
      }
    }
    co_return;
  }
  const auto* r = std::get_if<rds::Reply>(&reply);
  if (r == nullptr || r->kind != rds::Reply::Kind::Error || sh->inflight.empty()) co_return;
  // A refused command counts for all its channels.
  const std::uint16_t slot = sh->inflight.front().slot;
  confirmed(sh, sh->inflight.front().left);
  if (auto redirect = rds::ParseRedirect(r->str, sh->node)) {
    metrics::Add(metrics::Counter::RedisRedirects);
    std::vector<std::string> ofSlot = membersOn(sh.get());
    std::erase_if(ofSlot, [&](const std::string& m) {
      const auto at = rds::KeySlot(MemberChannel(m));
      return at != redirect->slot && at != slot;
    });
    (void)co_await redis_->Refresh();
    co_await rehome(sh, std::move(ofSlot));
    co_return;
  }
  Logger().Warnf("Subscriber: SSUBSCRIBE refused by {}: {}", sh->node, util::encoding::QuoteCut(r->str));
}

// Notes which answers to expect, then starts the writer if none is out. inflight and outbox keep
// one order, as the node answers in the order sent. In a cluster, three channels in two slots make
// a batch of 2 commands and 3 channels.
void MemberChannels::queue(const std::shared_ptr<shard>& sh, std::string_view name,
                           const std::vector<std::string>& channels, bool restore) {
  if (!sh->conn || channels.empty()) return;
  auto cmds = ShardedCommands(name, channels, cluster_);
  sh->batches.push_back(batch{cmds.size(), channels.size(), restore, Clock::now()});
  if (restore) sh->restoring += channels.size();
  for (auto& cmd : cmds) {
    sh->inflight.push_back(command{cmd.size() - 1, rds::KeySlot(cmd[1])});
    sh->outbox.push_back(std::move(cmd));
  }
  metrics::Add(metrics::Counter::MemberSubscribeBatches);
  if (!sh->sending) {
    sh->sending = true;
    asio::co_spawn(ex_, send(sh), asio::detached);
  }
}

// The one writer of a shard: whatever queued while a write was out goes
// in the next one.
asio::awaitable<void> MemberChannels::send(std::shared_ptr<shard> sh) {
  auto self = shared_from_this();
  while (sh->conn && !sh->outbox.empty()) {
    auto out = std::move(sh->outbox);
    sh->outbox.clear();
    auto c = sh->conn;
    Error e = co_await c->SendAll(out);
    // A broken connection is the receive loop's to notice.
    if (e && sh->conn == c) break;
  }
  sh->sending = false;
}

// Credits n answers to the oldest commands, and finished commands to the oldest batch. With 2 and
// 1 answers outstanding in a batch of 2 commands, the first answer leaves 1 and 1, the second
// completes a command, and the third completes the batch, which is then timed and published.
void MemberChannels::confirmed(const std::shared_ptr<shard>& sh, std::size_t n) {
  while (n > 0 && !sh->inflight.empty()) {
    auto& cmd = sh->inflight.front();
    const std::size_t take = std::min(n, cmd.left);
    cmd.left -= take;
    n -= take;
    if (cmd.left > 0) break;
    sh->inflight.pop_front();
    if (sh->batches.empty()) continue;
    auto& b = sh->batches.front();
    if (--b.commands > 0) continue;
    metrics::Observe(metrics::Histogram::MemberSubscribeBatch, Clock::now() - b.start);
    if (b.restore) {
      sh->restoring -= std::min(sh->restoring, b.channels);
      if (sh->restoring == 0) {
        Logger().Infof("Subscriber: {} member channel(s) subscribed on {}", sh->count, sh->node);
      }
    }
    sh->batches.pop_front();
    publish();
  }
}

// True when the full time has passed, false when stopping. stop() closes stop_, which completes
// the receive at once; order[0] is the index of the operation that finished first, 0 for the
// timer. stopped_ is tested too, for a stop that comes as the timer fires.
asio::awaitable<bool> MemberChannels::pause(std::chrono::nanoseconds d) {
  asio::steady_timer timer(ex_, d);
  auto [order, timerErr, stopErr] =
      co_await ex::make_parallel_group(timer.async_wait(asio::deferred), stop_.async_receive(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0 && !stopped_;
}

asio::awaitable<void> MemberChannels::Stop() { co_await asio::co_spawn(ex_, stop(), asio::use_awaitable); }

asio::awaitable<void> MemberChannels::stop() {
  {
    std::lock_guard lk(mu_);
    // A second call returns at once, without waiting for the first to finish.
    if (stopped_) co_return;
    stopped_ = true;
  }
  stop_.close();
  for (auto& [node, sh] : shards_) {
    if (sh->conn) (void)sh->conn->Close();
  }
  if (tasks_ > 0) {
    allDone_ = std::make_shared<signalChan>(ex_, 0);
    auto done = allDone_;
    (void)co_await done->async_receive(asTuple);
  }
  // Cleared only after the wait, since a running task still goes through held_'s plain pointers to
  // the shards.
  shards_.clear();
  held_.clear();
  publish();
}

void MemberChannels::taskEnded() {
  if (--tasks_ == 0 && allDone_) allDone_->close();
}

// Counts afresh from the shards: one down with 4 members and one connected with 5, of which 3 are
// being restored, give 7 waiting. restoring can exceed count when members are released before
// their answer, hence the min.
void MemberChannels::publish() {
  Status s;
  s.held = held_.size();
  for (const auto& [node, sh] : shards_) {
    if (sh->count == 0) continue;
    if (!sh->conn) {
      s.waiting += sh->count;
      s.down.push_back(node);
    } else {
      s.waiting += std::min(sh->restoring, sh->count);
    }
  }
  // The gauge is moved by the difference, signed because it may fall: going from 10 held to 7
  // moves it by -3.
  metrics::Move(metrics::Gauge::MemberChannels, static_cast<std::int64_t>(s.held) - static_cast<std::int64_t>(counted_));
  counted_ = s.held;
  std::lock_guard lk(statusMu_);
  status_ = std::move(s);
}

MemberChannels::Status MemberChannels::GetStatus() const {
  std::lock_guard lk(statusMu_);
  return status_;
}

}  // namespace qf::gateway::subscribe::redis
