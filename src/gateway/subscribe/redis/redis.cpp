#include "gateway/subscribe/redis/redis.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/strand.hpp>

#include "lib/logging/logging.hpp"
#include "gateway/metrics/metrics.hpp"

namespace qf::gateway::subscribe::redis {

const Error ErrAlreadyRunning = Error::New("Subscriber: already running. Stop it before starting it again");
const Error ErrConnIsNil = Error::New("Subscriber: Conn is nil");
const Error ErrNotStarted = Error::New("Subscriber: must be started before stopping it");
const Error ErrNotRunning = Error::New("Subscriber: not running");

namespace {

namespace ex = asio::experimental;
using boost::system::error_code;
using external::redis::DataMessage;
using external::redis::PubSubConn;
using logging::Logger;
constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);

const Error errNoPool = Error::New("Redis: no connection pool");

// The server's error reply to a command of the subscriber's: a set-up the
// server refused, as a refused AUTH is.
Error refusal(const external::redis::PubSubReply& reply) {
  const auto* r = std::get_if<external::redis::Reply>(&reply);
  if (r == nullptr || r->kind != external::redis::Reply::Kind::Error) return {};
  return Error::Make<external::redis::SetUpError>("Redis: SUBSCRIBE refused: " + r->str);
}

asio::awaitable<Subscribers::Connection> noPool(asio::any_io_executor ex) {
  co_return external::redis::Conn::Failed(ex, errNoPool);
}

}  // namespace

Subscribers::Subscribers(asio::any_io_executor ex)
    : Reconnect(noPool), ex_(asio::make_strand(std::move(ex))), commands_(ex_, 1) {}

Subscribers::~Subscribers() = default;

// Each public operation runs as its own task on the subscriber's executor;
// the caller resumes on its own.
asio::awaitable<Error> Subscribers::Start() { co_return co_await asio::co_spawn(ex_, start(), asio::use_awaitable); }
asio::awaitable<Error> Subscribers::Stop() { co_return co_await asio::co_spawn(ex_, stop(), asio::use_awaitable); }
asio::awaitable<Result<std::shared_ptr<PayloadChan>>> Subscribers::Subscribe(std::string channel) {
  auto consumer = co_await asio::this_coro::executor;
  co_return co_await asio::co_spawn(ex_, subscribe(std::move(channel), std::move(consumer)), asio::use_awaitable);
}
asio::awaitable<Error> Subscribers::Unsubscribe(std::string channel) {
  co_return co_await asio::co_spawn(ex_, unsubscribe(std::move(channel)), asio::use_awaitable);
}

subscribe::Status Subscribers::GetStatus() const {
  const bool connected = connected_.load();
  return {connected, channels_.load(), connected ? std::string() : std::string(kNotConnected)};
}

asio::awaitable<void> Subscribers::lock() { co_await commands_.async_send(error_code{}, asTuple); }
void Subscribers::unlock() { commands_.try_receive([](error_code) {}); }

asio::awaitable<Error> Subscribers::start() {
  if (stopChan) co_return ErrAlreadyRunning;
  if (!Conn) co_return ErrConnIsNil;
  if (!subscriptions) subscriptions.emplace();
  pubSubConn.emplace(Conn);
  stopChan = std::make_shared<signalChan>(ex_, 0);
  cleanedUp = std::make_shared<signalChan>(ex_, 0);
  asio::co_spawn(ex_, handleSubscriber(stopChan, cleanedUp), asio::detached);
  co_return Error{};
}

asio::awaitable<Error> Subscribers::stop() {
  if (!stopChan) co_return ErrNotStarted;
  auto done = cleanedUp;
  endHandOver(nullptr);
  stopChan->close();
  co_await done->async_receive(asTuple);
  stopChan.reset();
  cleanedUp.reset();
  co_return Error{};
}

asio::awaitable<Result<std::shared_ptr<PayloadChan>>> Subscribers::subscribe(std::string channel,
                                                                        asio::any_io_executor consumer) {
  co_await lock();
  unlocker release{this};
  if (subscriptions && subscriptions->contains(channel)) co_return Error::Make<ChannelExistError>(channel);
  if (!pubSubConn) co_return ErrNotRunning;
  std::vector<std::string> one{channel};
  Error sent = co_await pubSubConn->Subscribe(std::move(one));
  if (sent) co_return sent;
  auto queue = std::make_shared<PayloadChan>(std::move(consumer), 0);
  subscriptions->emplace(std::move(channel), queue);
  channels_ = subscriptions->size();
  connected_ = true;
  co_return queue;
}

asio::awaitable<Error> Subscribers::unsubscribe(std::string channel) {
  co_await lock();
  unlocker release{this};
  if (!subscriptions || !subscriptions->contains(channel)) co_return Error::Make<ChannelIsNotExistError>(channel);
  auto it = subscriptions->find(channel);
  // Closed before anything is awaited: the loop, on this executor, cannot
  // hand it another message.
  endHandOver(it->second);
  it->second->close();
  subscriptions->erase(it);
  channels_ = subscriptions->size();
  if (!pubSubConn) co_return ErrNotRunning;
  std::vector<std::string> one{std::move(channel)};
  co_return co_await pubSubConn->Unsubscribe(std::move(one));
}

asio::awaitable<void> Subscribers::handleSubscriber(std::shared_ptr<signalChan> stop, std::shared_ptr<signalChan> done) {
  auto handover = std::make_shared<replyChan>(ex_, 0);
  for (;;) {
    // The one receive outstanding.
    startReceive(*pubSubConn, handover);

    auto [order, recvErr, item, stopErr] =
        co_await ex::make_parallel_group(handover->async_receive(asio::deferred), stop->async_receive(asio::deferred))
            .async_wait(ex::wait_for_one(), asio::use_awaitable);
    if (order[0] == 1) break;
    // The replies that came with it in the same read go on with it: each
    // channel's data messages as one batch, without another receive task.
    std::optional<external::redis::PubSubReply> reply = std::move(item.reply);
    std::vector<channelBatch> batches;
    while (!item.err && reply) {
      if (auto* m = std::get_if<DataMessage>(&*reply)) {
        gather(batches, std::move(*m));
      } else if (Error refused = refusal(*reply)) {
        // A command of ours refused (a SUBSCRIBE without AUTH): the
        // channels are not subscribed, whatever the connection says.
        item.err = refused;
        break;
      }
      // Confirmations, pongs and anything else: ignored.
      auto next = pubSubConn->TryReceive();
      if (next) {
        reply = std::move(*next);
      } else {
        item.err = next.error();
      }
    }
    bool stopped = false;
    for (auto& b : batches) {
      if (!co_await deliver(b.channel, std::move(b.payloads), stop)) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    if (item.err && !co_await reconnect(item.err, stop)) break;
  }
  // A receive that completes now finds nobody: its send is ended, not left
  // waiting (closing alone would not end a waiting send).
  handover->cancel();
  handover->close();
  co_await closeAll();
  done->close();
}

void Subscribers::gather(std::vector<channelBatch>& batches, DataMessage m) const {
  if (!subscriptions->contains(m.Channel)) {
    Logger().Warnf("Subscriber: Channel[{}] is not exist", m.Channel);
    return;
  }
  auto it = std::find_if(batches.begin(), batches.end(), [&](const channelBatch& b) { return b.channel == m.Channel; });
  if (it == batches.end()) it = batches.insert(batches.end(), channelBatch{std::move(m.Channel), {}});
  it->payloads.push_back(std::move(m.Data));
}

asio::awaitable<bool> Subscribers::deliver(const std::string& channel, Payloads payloads,
                                           const std::shared_ptr<signalChan>& stop) {
  // A channel left since its batch was gathered has its queue closed: the
  // batch goes with it.
  auto it = subscriptions->find(channel);
  if (it == subscriptions->end()) co_return true;
  // Unsubscribe and Stop end this hand-over unsent through handOver_
  // (a channel closed under a waiting send would leave it waiting).
  // A stop that came first is not waited out; one that comes later ends it.
  if (!stop->is_open()) co_return false;
  std::shared_ptr<PayloadChan> queue = it->second;
  handingOver_ = queue;
  (void)co_await queue->async_send(error_code{}, std::move(payloads),
                                  asio::bind_cancellation_slot(handOver_.slot(), asTuple));
  handingOver_.reset();
  co_return stop->is_open();
}

void Subscribers::endHandOver(const std::shared_ptr<PayloadChan>& queue) {
  if (handingOver_ && (!queue || handingOver_ == queue)) handOver_.emit(asio::cancellation_type::terminal);
}

asio::awaitable<bool> Subscribers::pause(std::chrono::nanoseconds d, const std::shared_ptr<signalChan>& stop) {
  asio::steady_timer timer(ex_, d);
  auto [order, timerErr, stopErr] =
      co_await ex::make_parallel_group(timer.async_wait(asio::deferred), stop->async_receive(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  co_return order[0] == 0;
}

// The task holds the connection and the hand-over, not the subscriber;
// when nobody takes its reply any more the closed hand-over lets it end.
void Subscribers::startReceive(PubSubConn conn, std::shared_ptr<replyChan> out) {
  asio::co_spawn(
      ex_,
      [](PubSubConn conn, std::shared_ptr<replyChan> out) -> asio::awaitable<void> {
        auto r = co_await conn.Receive();
        received item;
        if (r) {
          item.reply = std::move(*r);
        } else {
          item.err = r.error();
        }
        co_await out->async_send(error_code{}, std::move(item), asTuple);
      }(std::move(conn), std::move(out)),
      asio::detached);
}

// The first reply after a SUBSCRIBE: empty for its confirmation, the
// refusal or the connection's failure otherwise; none when the stop came
// first. Received by a task of its own, which the caller's closing of the
// connection ends.
asio::awaitable<std::optional<Error>> Subscribers::confirm(PubSubConn conn, const std::shared_ptr<signalChan>& stop) {
  auto out = std::make_shared<replyChan>(ex_, 0);
  startReceive(std::move(conn), out);
  auto [order, recvErr, item, stopErr] =
      co_await ex::make_parallel_group(out->async_receive(asio::deferred), stop->async_receive(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  out->cancel();
  out->close();
  if (order[0] == 1) co_return std::nullopt;
  if (item.err) co_return item.err;
  if (Error refused = refusal(item.reply)) co_return refused;
  co_return Error{};
}

asio::awaitable<Subscribers::Connection> Subscribers::redial(const std::shared_ptr<signalChan>& stop) {
  // Dialled by a task of its own so that a stop need not wait for it; a
  // connection that comes when nobody waits any more is given back.
  auto out = std::make_shared<connChan>(ex_, 0);
  asio::co_spawn(
      ex_,
      [](Redial dial, asio::any_io_executor ex, std::shared_ptr<connChan> out) -> asio::awaitable<void> {
        Connection c = co_await dial(ex);
        auto [ec] = co_await out->async_send(error_code{}, c, asTuple);
        if (ec && c) (void)c->Close();  // nobody wants it any more
      }(Reconnect, ex_, out),
      asio::detached);
  auto [order, connErr, conn, stopErr] =
      co_await ex::make_parallel_group(out->async_receive(asio::deferred), stop->async_receive(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  out->cancel();
  out->close();
  if (order[0] == 1) co_return nullptr;
  co_return conn;
}

asio::awaitable<bool> Subscribers::reconnect(Error cause, const std::shared_ptr<signalChan>& stop) {
  Logger().Warnf("Subscriber: Redis connection lost: {}; reconnecting", cause);
  connected_ = false;
  metrics::Add(metrics::Counter::RedisConnectionLost);
  (void)pubSubConn->Close();  // already broken: the cause is told above
  auto delay = ReconnectBackoff.Initial;
  bool refusalTold = false;
  for (;;) {
    if (!co_await pause(delay, stop)) co_return false;
    delay = std::min(delay * 2, ReconnectBackoff.Max);
    Connection conn = co_await redial(stop);
    if (!conn) co_return false;
    if (Error err = conn->Err()) {
      // A server that is down is what the entry above told of; one that
      // refuses the TLS handshake or AUTH (a password changed on one side)
      // needs an operator, and is told once however often it refuses.
      if (err.Is<external::redis::SetUpError>() && !refusalTold) {
        Logger().Warnf("Subscriber: {}; still reconnecting", err);
        refusalTold = true;
      }
      continue;
    }

    co_await lock();
    unlocker release{this};
    std::vector<std::string> channels;
    for (const auto& [name, queue] : *subscriptions) channels.push_back(name);
    PubSubConn fresh(conn);
    if (!channels.empty()) {
      Error sent = co_await fresh.Subscribe(channels);
      if (sent) {
        (void)fresh.Close();  // given up on: the next attempt dials anew
        continue;
      }
      // Restored only once the server confirms: one that refuses the
      // SUBSCRIBE goes through the back-off like a refused AUTH.
      auto confirmed = co_await confirm(fresh, stop);
      if (!confirmed) {
        (void)fresh.Close();  // given up on: the next attempt dials anew
        co_return false;
      }
      if (*confirmed) {
        if (!refusalTold && confirmed->Is<external::redis::SetUpError>()) {
          Logger().Warnf("Subscriber: {}; still reconnecting", *confirmed);
          refusalTold = true;
        }
        (void)fresh.Close();  // given up on: the next attempt dials anew
        continue;
      }
    }
    Conn = conn;
    pubSubConn.emplace(std::move(fresh));
    connected_ = true;
    metrics::Add(metrics::Counter::RedisReconnected);
    Logger().Infof("Subscriber: Redis connection restored; {} channel(s) subscribed again", channels.size());
    co_return true;
  }
}

asio::awaitable<void> Subscribers::closeAll() {
  co_await lock();
  unlocker release{this};
  for (auto& [name, queue] : *subscriptions) queue->close();
  connected_ = false;
  channels_ = 0;
  (void)pubSubConn->Close();  // stopping: nobody reads from it any more
  pubSubConn.reset();
}

asio::awaitable<std::shared_ptr<Subscribers>> New(std::shared_ptr<external::redis::Client> redis, asio::any_io_executor ex) {
  auto s = std::make_shared<Subscribers>(std::move(ex));
  s->Reconnect = [redis](asio::any_io_executor on) { return redis->Borrow(std::move(on)); };
  s->Conn = co_await redis->Borrow(s->GetExecutor());
  co_return s;
}

}  // namespace qf::gateway::subscribe::redis
