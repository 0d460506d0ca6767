#pragma once
// The publish/subscribe view of a connection: SUBSCRIBE and UNSUBSCRIBE
// sent and flushed, and every reply the server pushes read as what it is.
// A value: copies share the connection.
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "gateway/external/redis/conn.hpp"

namespace qf::gateway::external::redis {

// The server's confirmation of (un)subscribing: "subscribe",
// "unsubscribe", "psubscribe", "punsubscribe", "ssubscribe" or
// "sunsubscribe" (which a cluster node also sends by itself for the
// channels of a slot it no longer serves), and the number of
// channels the connection is subscribed to afterwards.
struct Subscription {
  std::string Kind;
  std::string Channel;
  std::int64_t Count = 0;
};

// A message published on a subscribed channel (a sharded one too); Pattern is set when a
// pattern subscription matched it.
struct DataMessage {
  std::string Channel;
  std::string Pattern;
  std::string Data;
};

struct Pong {
  std::string Data;
};

// Anything else (an error reply included) comes as the plain Reply.
using PubSubReply = std::variant<Subscription, DataMessage, Pong, Reply>;

class PubSubConn {
 public:
  explicit PubSubConn(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // Each sends one command for `channels` (one or more) and flushes it.
  asio::awaitable<Error> Subscribe(std::vector<std::string> channels);
  asio::awaitable<Error> Unsubscribe(std::vector<std::string> channels);
  asio::awaitable<Result<PubSubReply>> Receive();
  // A reply already read, without waiting (none: Receive would read).
  Result<std::optional<PubSubReply>> TryReceive();
  Error Close() { return conn_->Close(); }

  const std::shared_ptr<Conn>& Connection() const { return conn_; }

 private:
  std::shared_ptr<Conn> conn_;
};

// What a reply pushed to a subscribed connection says.
PubSubReply Classify(Reply r);

}  // namespace qf::gateway::external::redis
