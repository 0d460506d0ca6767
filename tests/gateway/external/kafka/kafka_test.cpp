#include "gateway/external/kafka/kafka.hpp"

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "lib/logging/logging.hpp"

namespace qf::gateway::external::kafka {
namespace {

// Every entry of the process logger, "level text" a line.
class LogCapture {
 public:
  LogCapture() {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // The level comes first on each line, which lets the producer tests search for "warning Kafka:
    // FAIL: " and "error ".
    sink->set_pattern("%l %v");
    auto logger = std::make_shared<spdlog::logger>("test", sink);
    logger->set_level(spdlog::level::debug);
    logging::SetLogger(std::make_unique<logging::Log>(logger));
  }
  std::string Text() {
    logging::Logger().Sink().flush();
    std::lock_guard lk(mu_);
    return out_.str();
  }

 private:
  std::mutex mu_;
  std::ostringstream out_;
};

// A loopback port where nothing listens: bound, never listening, so no
// other test can take it while this one runs.
class DeadPort {
 public:
  DeadPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port stays zero from the initialiser, so bind lets the system pick a free one and
    // getsockname writes the choice back into the same struct.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no loopback port";
    port_ = ntohs(a.sin_port);
  }
  ~DeadPort() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(LeastBytesPartition, PicksTheAvailablePartitionSentTheFewestBytes) {
  struct Case {
    const char* name;
    std::vector<std::int64_t> sent;
    std::set<std::int32_t> unavailable;
    std::int32_t want;
  };
  const Case cases[] = {
      {"none sent yet: the first", {0, 0, 0}, {}, 0},
      {"the least", {30, 10, 20}, {}, 1},
      {"ties go to the lowest number", {5, 3, 3}, {}, 1},
      {"the least skipped while it has no leader", {30, 10, 20}, {1}, 2},
      {"only one available, however much it was sent", {1, 2, 900}, {0, 1}, 2},
      {"none available: the least of all", {7, 4, 9}, {0, 1, 2}, 1},
      {"one partition", {123}, {}, 0},
      {"no partitions", {}, {}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LeastBytesPartition(c.sent, [&](std::int32_t p) { return !c.unavailable.contains(p); }), c.want);
  }
}

TEST(LeastBytes, CountsWhatItChoseAndSpreadsBytesEvenly) {
  LeastBytes lb;
  const auto all = [](std::int32_t) { return true; };
  EXPECT_EQ(lb.Choose(3, all, 100), 0);
  EXPECT_EQ(lb.Choose(3, all, 10), 1);
  EXPECT_EQ(lb.Choose(3, all, 10), 2);
  EXPECT_EQ(lb.Choose(3, all, 5), 1);  // 100, 10, 10: partition 1 first
  // Partition 1 holds 10 + 5: each choice adds the message size to the chosen partition's total.
  EXPECT_EQ(lb.SentBytes(), (std::vector<std::int64_t>{100, 15, 10}));
  EXPECT_EQ(lb.Choose(4, all, 1), 3);  // a partition added later starts at zero
  EXPECT_EQ(lb.Choose(0, all, 1), -1);

  // From many threads at once, as librdkafka calls it: no byte is lost and
  // the partitions end within one message of each other.
  LeastBytes shared;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) shared.Choose(4, all, 10);
    });
  for (auto& t : threads) t.join();
  const auto sent = shared.SentBytes();
  ASSERT_EQ(sent.size(), 4u);
  std::int64_t total = 0;
  for (auto s : sent) {
    total += s;
    // Exact because all messages are the same size: 8 * 1000 messages over 4 partitions is 2000
    // each, at 10 bytes. This needs choosing and counting to be one step; two threads reading the
    // same totals could otherwise pick the same partition.
    EXPECT_EQ(s, 20000);
  }
  EXPECT_EQ(total, 8 * 1000 * 10);
}

TEST(LogThrottle, OneLineOfAKindPerIntervalAndTheCountHeldBack) {
  using namespace std::chrono_literals;
  LogThrottle throttle(10s);
  const auto t0 = LogThrottle::Clock::time_point{} + 1h;
  struct Step {
    std::chrono::seconds at;
    const char* kind;
    bool pass;
    std::int64_t suppressed;
  };
  // Each kind has its own interval and count. FAIL passes at 0s, is held at 1s, 5s and 9s, and
  // passes at 10s with 3, so a gap of exactly the interval is enough. "down" passed at 2s, so 11s
  // is still too early.
  const Step steps[] = {
      {0s, "FAIL", true, 0},   {1s, "FAIL", false, 0}, {2s, "down", true, 0}, {5s, "FAIL", false, 0},
      {9s, "FAIL", false, 0},  {10s, "FAIL", true, 3}, {11s, "down", false, 0}, {19s, "FAIL", false, 0},
      {40s, "FAIL", true, 1},  {41s, "down", true, 1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(testing::Message() << s.kind << " at " << s.at.count() << "s");
    // The count is compared only for lines that pass.
    std::int64_t suppressed = -1;
    EXPECT_EQ(throttle.Pass(s.kind, t0 + s.at, suppressed), s.pass);
    if (s.pass) {
      EXPECT_EQ(suppressed, s.suppressed);
    }
  }
}

// The producer NewProducer made; null when it failed (told as a failure).
std::unique_ptr<Producer> made(const app::config::external::Kafka* section) {
  auto p = NewProducer(section);
  EXPECT_TRUE(p) << (p ? "" : p.error().Message());
  return p ? std::move(*p) : nullptr;
}

TEST(KafkaProducer, UnreachableBrokerNeitherBlocksTheStartNorTheClose) {
  LogCapture log;
  DeadPort port;
  app::config::external::Kafka section{"tcp", port.Address()};
  std::unique_ptr<Producer> producer = made(&section);
  EXPECT_TRUE(producer);
  producer = made(&section);  // the first producer is closed, never left running
  EXPECT_TRUE(producer);
  // librdkafka tries the broker in the background; its failure shows in
  // our logger, as a warning.
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (log.Text().find("warning Kafka: FAIL: ") == std::string::npos && std::chrono::steady_clock::now() < giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  producer.reset();
  const std::string text = log.Text();
  EXPECT_NE(text.find("warning Kafka: FAIL: "), std::string::npos) << text;
  EXPECT_EQ(text.find("error "), std::string::npos) << text;  // nothing was queued, so the close is clean
}

TEST(KafkaProducer, AbsentSectionMakesAndClosesNothing) {
  LogCapture log;
  EXPECT_FALSE(made(nullptr));
  EXPECT_EQ(log.Text(), "");
}

}  // namespace
}  // namespace qf::gateway::external::kafka
