#pragma once
// The gateway's Kafka producer: one broker, the topic
// "quenfall-metric-topic", messages spread by least bytes. It is opened and
// closed with the server; nothing in the gateway sends on it yet.
//
// librdkafka connects in the background: making the producer never waits
// for the broker, and a broker that is down only shows in the log.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "config/external/external.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::external::kafka {

inline constexpr const char* kTopic = "quenfall-metric-topic";

// How long closing waits for queued messages to reach the broker. Well
// inside the gateway's 5-second shutdown deadline, so an unreachable broker
// cannot hold up the stop.
inline constexpr int kCloseFlushMillis = 2000;

// The partition among `sentBytes` (bytes sent to each so far) that has been
// sent the fewest bytes, counting only those `available` says have a leader;
// ties go to the lowest number. With none available, the least of all: the
// message then waits in that partition's queue. -1 when there are no
// partitions.
std::int32_t LeastBytesPartition(std::span<const std::int64_t> sentBytes,
                                 const std::function<bool(std::int32_t)>& available);

// The byte counts behind the producer's partitioner. librdkafka calls the
// partitioner from the producing thread or from its own threads, so Choose
// is safe to call from any thread at once.
//
// A partitioner sees a message's key and opaque but not its payload, so a
// sender on this producer passes a `const std::size_t*` holding the
// payload's size as the message opaque (valid until the message is
// delivered); without one only the key counts.
class LeastBytes {
 public:
  // Picks the partition for a message of `bytes` and counts them on it.
  std::int32_t Choose(std::int32_t partitionCount, const std::function<bool(std::int32_t)>& available,
                      std::size_t bytes);
  std::vector<std::int64_t> SentBytes() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::int64_t> sent_;  // grows when partitions are added
};

// Lets through one log line of a kind per interval; the repeats in between
// are counted and reported with the next line that passes. librdkafka
// retries an unreachable broker every few seconds for as long as the
// gateway runs, each time with a line or two. Safe from any thread.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration interval) : interval_(interval) {}
  // Whether a line of `kind` at `now` is written; `suppressed` is how many
  // were held back since the last one that was.
  bool Pass(const std::string& kind, Clock::time_point now, std::int64_t& suppressed);

 private:
  struct seen {
    Clock::time_point last;
    std::int64_t suppressed = 0;
  };
  Clock::duration interval_;
  std::mutex mu_;
  std::map<std::string, seen> kinds_;
};

inline constexpr std::chrono::minutes kLogInterval{5};

class Producer {
 public:
  // Everything librdkafka runs it with, kept at one address.
  struct state;
  // Made by NewProducer.
  explicit Producer(std::unique_ptr<state> made);
  // Closes the producer, waiting at most kCloseFlushMillis for queued
  // messages; a flush that fails is logged at error level.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

 private:
  std::unique_ptr<state> state_;
};

// The producer `section` configures; no section, no producer (null). A
// producer that librdkafka refuses to make (a malformed address) is the
// error.
Result<std::unique_ptr<Producer>> NewProducer(const app::config::external::Kafka* section);

}  // namespace qf::gateway::external::kafka
