#include "gateway/external/kafka/kafka.hpp"

#include <atomic>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <librdkafka/rdkafkacpp.h>

#include "lib/logging/logging.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::external::kafka {

namespace {

using logging::Level;
using logging::Logger;

// librdkafka's severities are syslog's: 0 emergency .. 7 debug. A broker
// that cannot be reached is reported at "error" there, but for a producer
// that sends nothing it is a warning, not a failure of the gateway.
Level levelOf(int severity) {
  if (severity <= RdKafka::Event::EVENT_SEVERITY_WARNING) return Level::Warn;
  if (severity <= RdKafka::Event::EVENT_SEVERITY_INFO) return Level::Info;
  return Level::Debug;
}

// Routes librdkafka's log lines and error events into the process logger,
// each kind at most once per kLogInterval. Log lines arrive on librdkafka's
// own threads, error events on the poll thread.
class logForwarder final : public RdKafka::EventCb {
 public:
  void event_cb(RdKafka::Event& event) override {
    switch (event.type()) {
      case RdKafka::Event::EVENT_LOG:
        remember(event.str());
        write(levelOf(event.severity()), event.fac(), event.str());
        break;
      case RdKafka::Event::EVENT_ERROR:
        // A broker that fails is logged and then reported as an error
        // event with the same text; one warning is enough.
        write(repeatsLastLine(event.str()) ? Level::Debug
              : event.fatal()              ? Level::Error
                                           : Level::Warn,
              RdKafka::err2str(event.err()), event.str());
        break;
      default:
        break;
    }
  }

 private:
  void write(Level level, const std::string& kind, const std::string& text) {
    if (!Logger().Enabled(level)) return;
    std::int64_t suppressed = 0;
    if (!throttle_.Pass(kind, LogThrottle::Clock::now(), suppressed)) return;
    if (suppressed > 0)
      Logger().Write(level, fmt::format("Kafka: {}: {} ({} more like it held back)", kind, text, suppressed));
    else
      Logger().Write(level, fmt::format("Kafka: {}: {}", kind, text));
  }

  void remember(const std::string& text) {
    std::lock_guard lk(mu_);
    lastLine_ = text;
  }
  bool repeatsLastLine(const std::string& text) {
    std::lock_guard lk(mu_);
    return !text.empty() && lastLine_.ends_with(text);
  }

  LogThrottle throttle_{kLogInterval};
  std::mutex mu_;
  std::string lastLine_;
};

class leastBytesPartitioner final : public RdKafka::PartitionerCb {
 public:
  std::int32_t partitioner_cb(const RdKafka::Topic* topic, const std::string* key, std::int32_t partitionCount,
                              void* msgOpaque) override {
    std::size_t bytes = key != nullptr ? key->size() : 0;
    if (msgOpaque != nullptr) bytes += *static_cast<const std::size_t*>(msgOpaque);
    return counts.Choose(
        partitionCount, [topic](std::int32_t p) { return topic->partition_available(p); }, bytes);
  }
  LeastBytes counts;
};

// A value or a callback set on `conf`; librdkafka's refusal is the error.
template <class Value>
Error set(RdKafka::Conf& conf, const std::string& name, const Value& value) {
  std::string err;
  if (conf.set(name, value, err) != RdKafka::Conf::CONF_OK) return Errorf("Kafka: {}: {}", name, err);
  return {};
}

}  // namespace

// The callbacks are declared first so that they outlive the handles.
struct Producer::state {
  logForwarder log;
  leastBytesPartitioner partitioner;
  std::unique_ptr<RdKafka::Producer> handle;
  std::unique_ptr<RdKafka::Topic> topic;
  // Serves the error events that librdkafka queues for the application;
  // unserved they would pile up for as long as the broker is down.
  std::thread poller;
  std::atomic<bool> stopping{false};
};

namespace {

Result<std::unique_ptr<Producer::state>> makeProducer(const app::config::external::Kafka& section) {
  auto p = std::make_unique<Producer::state>();
  std::unique_ptr<RdKafka::Conf> conf(RdKafka::Conf::create(RdKafka::Conf::CONF_GLOBAL));
  if (Error e = set(*conf, "bootstrap.servers", section.Address)) return e;
  if (Error e = set(*conf, "event_cb", static_cast<RdKafka::EventCb*>(&p->log))) return e;
  std::string err;
  p->handle.reset(RdKafka::Producer::create(conf.get(), err));
  if (!p->handle) return Errorf("Kafka: cannot make the producer: {}", err);

  std::unique_ptr<RdKafka::Conf> topicConf(RdKafka::Conf::create(RdKafka::Conf::CONF_TOPIC));
  if (Error e = set(*topicConf, "partitioner_cb", static_cast<RdKafka::PartitionerCb*>(&p->partitioner))) return e;
  p->topic.reset(RdKafka::Topic::create(p->handle.get(), kTopic, topicConf.get(), err));
  if (!p->topic) return Errorf("Kafka: cannot make the topic {}: {}", kTopic, err);

  p->poller = std::thread([raw = p.get()] {
    while (!raw->stopping.load()) raw->handle->poll(100);
  });
  return p;
}

// Flushes what is queued within the bound; what is still queued after it
// is lost, and said so.
Error closeProducer(Producer::state& p) {
  p.stopping.store(true);
  p.poller.join();
  const RdKafka::ErrorCode rc = p.handle->flush(kCloseFlushMillis);
  const int left = p.handle->outq_len();
  if (rc == RdKafka::ERR__TIMED_OUT && left > 0)
    return Errorf("Kafka: {} message(s) not delivered within {} ms of closing", left, kCloseFlushMillis);
  if (rc != RdKafka::ERR_NO_ERROR) return Errorf("Kafka: closing: {}", RdKafka::err2str(rc));
  return Error{};
}

}  // namespace

std::int32_t LeastBytesPartition(std::span<const std::int64_t> sentBytes,
                                 const std::function<bool(std::int32_t)>& available) {
  std::int32_t best = -1;
  std::int32_t bestAny = -1;
  for (std::size_t i = 0; i < sentBytes.size(); ++i) {
    const auto p = static_cast<std::int32_t>(i);
    if (bestAny < 0 || sentBytes[i] < sentBytes[static_cast<std::size_t>(bestAny)]) bestAny = p;
    if (available(p) && (best < 0 || sentBytes[i] < sentBytes[static_cast<std::size_t>(best)])) best = p;
  }
  return best >= 0 ? best : bestAny;
}

std::int32_t LeastBytes::Choose(std::int32_t partitionCount, const std::function<bool(std::int32_t)>& available,
                                std::size_t bytes) {
  if (partitionCount <= 0) return RdKafka::Topic::PARTITION_UA;
  std::lock_guard lk(mu_);
  if (sent_.size() < static_cast<std::size_t>(partitionCount)) sent_.resize(static_cast<std::size_t>(partitionCount));
  const std::int32_t p = LeastBytesPartition(std::span(sent_.data(), static_cast<std::size_t>(partitionCount)), available);
  auto& count = sent_[static_cast<std::size_t>(p)];
  count = static_cast<std::int64_t>(bytes) > std::numeric_limits<std::int64_t>::max() - count
              ? std::numeric_limits<std::int64_t>::max()
              : count + static_cast<std::int64_t>(bytes);
  return p;
}

std::vector<std::int64_t> LeastBytes::SentBytes() const {
  std::lock_guard lk(mu_);
  return sent_;
}

bool LogThrottle::Pass(const std::string& kind, Clock::time_point now, std::int64_t& suppressed) {
  std::lock_guard lk(mu_);
  auto [it, fresh] = kinds_.try_emplace(kind);
  seen& s = it->second;
  if (!fresh && now - s.last < interval_) {
    ++s.suppressed;
    return false;
  }
  s.last = now;
  suppressed = s.suppressed;
  s.suppressed = 0;
  return true;
}

Producer::Producer(std::unique_ptr<state> made) : state_(std::move(made)) {}

// What failed goes to the log.
Producer::~Producer() {
  if (Error err = closeProducer(*state_)) Logger().Errorf("{}", err.Message());
}

Result<std::unique_ptr<Producer>> NewProducer(const app::config::external::Kafka* section) {
  if (section == nullptr) return std::unique_ptr<Producer>();
  auto made = makeProducer(*section);
  if (!made) return made.error();
  return std::make_unique<Producer>(std::move(*made));
}

}  // namespace qf::gateway::external::kafka
