#pragma once
// Subscribers: the Redis push source, one Redis connection in pub/sub mode;
// the data messages on a subscribed channel are handed to that channel's
// payload queue, those that one read brought as one batch, waiting for the
// consumer.
//
// Its tasks run on one executor given at construction (serialised through a
// strand); Start, Stop, Subscribe and Unsubscribe may be awaited from any
// executor. When the connection breaks, the subscriber logs it once, borrows
// a new connection with a back-off (100 ms doubling up to 5 s), subscribes
// again to every channel that still has a queue and logs once when it is
// back; a server that refuses the new connection's TLS handshake or AUTH
// is told once more, at the first refusal. Queues stay open meanwhile; messages published while it is down
// are lost, as Redis keeps none.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "gateway/external/redis/client.hpp"
#include "gateway/external/redis/pubsub.hpp"
#include "gateway/subscribe/message.hpp"
#include "gateway/subscribe/source.hpp"
#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::subscribe::redis {

extern const Error ErrAlreadyRunning;  // Start while running
extern const Error ErrConnIsNil;       // Start without a connection
extern const Error ErrNotStarted;      // Stop before Start
// Subscribe or Unsubscribe while the receive loop does not run.
extern const Error ErrNotRunning;

// The pause before each attempt to reconnect: Initial, doubled after every
// failed attempt up to Max.
struct Backoff {
  std::chrono::nanoseconds Initial = std::chrono::milliseconds(100);
  std::chrono::nanoseconds Max = std::chrono::seconds(5);
};

// What readiness answers while the connection is not live.
inline constexpr const char* kNotConnected = "redis subscriber not connected";

class Subscribers final : public Source {
 public:
  using Connection = std::shared_ptr<external::redis::Conn>;
  // A new connection bound to the given executor.
  using Redial = std::function<asio::awaitable<Connection>(asio::any_io_executor)>;

  explicit Subscribers(asio::any_io_executor ex);
  // Stop must have returned before the subscriber goes.
  ~Subscribers() override;
  Subscribers(const Subscribers&) = delete;
  Subscribers& operator=(const Subscribers&) = delete;

  // Where the tasks run; Conn must be bound to it.
  asio::any_io_executor GetExecutor() const override { return ex_; }

  // Set by the owner before Start; replaced by a reconnect.
  Connection Conn;
  // Where a reconnect gets its connection, set by the owner; without one
  // every reconnect fails.
  Redial Reconnect;
  Backoff ReconnectBackoff;

  asio::awaitable<Error> Start() override;
  // Ends the receive loop and returns when every remaining queue and the
  // connection are closed.
  asio::awaitable<Error> Stop() override;
  // The channel's queue belongs to the caller's executor: a select
  // (parallel group) that waits on it completes its receive there.
  asio::awaitable<Result<std::shared_ptr<PayloadChan>>> Subscribe(std::string channel) override;
  // Closes the channel's queue at once, then sends UNSUBSCRIBE.
  asio::awaitable<Error> Unsubscribe(std::string channel) override;

  // connected: the connection the SUBSCRIBEs went on is live.
  subscribe::Status GetStatus() const override;

 private:
  using signalChan = asio::experimental::channel<void(boost::system::error_code)>;
  struct received {
    Error err;
    external::redis::PubSubReply reply;
  };
  using replyChan = asio::experimental::channel<void(boost::system::error_code, received)>;
  using connChan = asio::experimental::channel<void(boost::system::error_code, Connection)>;
  // One channel's payloads of one read, in their order.
  struct channelBatch {
    std::string channel;
    Payloads payloads;
  };

  asio::awaitable<Error> start();
  asio::awaitable<Error> stop();
  asio::awaitable<Result<std::shared_ptr<PayloadChan>>> subscribe(std::string channel, asio::any_io_executor consumer);
  asio::awaitable<Error> unsubscribe(std::string channel);

  asio::awaitable<void> handleSubscriber(std::shared_ptr<signalChan> stop, std::shared_ptr<signalChan> done);
  // Adds `m` to its channel's batch; one on a channel not subscribed is
  // told and dropped.
  void gather(std::vector<channelBatch>& batches, external::redis::DataMessage m) const;
  // False when the stop came first.
  asio::awaitable<bool> deliver(const std::string& channel, Payloads payloads, const std::shared_ptr<signalChan>& stop);
  asio::awaitable<bool> reconnect(Error cause, const std::shared_ptr<signalChan>& stop);
  asio::awaitable<bool> pause(std::chrono::nanoseconds d, const std::shared_ptr<signalChan>& stop);
  asio::awaitable<Connection> redial(const std::shared_ptr<signalChan>& stop);
  // One receive on `conn` by a task of its own, its outcome sent to `out`.
  void startReceive(external::redis::PubSubConn conn, std::shared_ptr<replyChan> out);
  asio::awaitable<std::optional<Error>> confirm(external::redis::PubSubConn conn,
                                                const std::shared_ptr<signalChan>& stop);
  asio::awaitable<void> closeAll();
  // Ends the loop's hand-over to `queue` (to any queue: null) if it waits.
  void endHandOver(const std::shared_ptr<PayloadChan>& queue);

  // Subscribe, Unsubscribe, the resubscription after a reconnect and the
  // loop's clean-up, one at a time: each checks the map, sends, and records.
  asio::awaitable<void> lock();
  void unlock();
  // Releases the lock when it goes: `co_await lock(); unlocker release{this};`.
  struct unlocker {
    Subscribers* s;
    ~unlocker() { s->unlock(); }
  };

  asio::any_io_executor ex_;
  std::optional<external::redis::PubSubConn> pubSubConn;
  std::optional<std::map<std::string, std::shared_ptr<PayloadChan>>> subscriptions;
  std::shared_ptr<signalChan> stopChan;
  std::shared_ptr<signalChan> cleanedUp;  // closed by the loop when its clean-up is done
  signalChan commands_;                   // one token: the lock above
  std::shared_ptr<PayloadChan> handingOver_;  // the queue the loop waits on
  asio::cancellation_signal handOver_;
  std::atomic<bool> connected_{false};
  std::atomic<std::size_t> channels_{0};
};

// A subscriber on `ex` (not started) with a connection borrowed from
// `redis`, which its reconnects borrow from too: on a cluster the node
// that answers, under sentinels the master they name.
asio::awaitable<std::shared_ptr<Subscribers>> New(std::shared_ptr<external::redis::Client> redis, asio::any_io_executor ex);

}  // namespace qf::gateway::subscribe::redis
