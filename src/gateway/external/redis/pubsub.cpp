/*
 * Sends subscribe and unsubscribe commands on a shared connection and sorts what the server pushes
 * into confirmations, messages, pongs and plain replies. Receive and TryReceive take a raw reply
 * from the connection and pass it through Classify, which goes by the first element and the shape
 * of the array.
 */
#include "gateway/external/redis/pubsub.hpp"

#include <utility>

namespace qf::gateway::external::redis {

namespace {

bool isText(const Reply& r) { return r.kind == Reply::Kind::String || r.kind == Reply::Kind::Status; }

asio::awaitable<Error> command(Conn& c, std::string name, std::vector<std::string> channels) {
  // The name has to come first, because Conn::Send looks there to recognise push mode. Nothing
  // ends that mode, so even after an Unsubscribe the connection is not reused by the pool.
  channels.insert(channels.begin(), std::move(name));
  co_return co_await c.Send(std::move(channels));
}

}  // namespace

PubSubReply Classify(Reply r) {
  // Whatever does not fit a known shape is returned whole; strings are moved out only once a shape
  // has matched.
  if (r.kind != Reply::Kind::Array || r.elements.empty() || !isText(r.elements[0])) return r;
  auto& e = r.elements;
  const std::string& kind = e[0].str;
  if (kind == "message" && e.size() == 3 && isText(e[1]) && isText(e[2]))
    return DataMessage{std::move(e[1].str), {}, std::move(e[2].str)};
  if (kind == "smessage" && e.size() == 3 && isText(e[1]) && isText(e[2]))
    return DataMessage{std::move(e[1].str), {}, std::move(e[2].str)};
  // The pattern comes before the channel here: ["pmessage", "news.*", "news.tech", "hi"] gives
  // Channel "news.tech", Pattern "news.*" and Data "hi".
  if (kind == "pmessage" && e.size() == 4 && isText(e[1]) && isText(e[2]) && isText(e[3]))
    return DataMessage{std::move(e[2].str), std::move(e[1].str), std::move(e[3].str)};
  if ((kind == "subscribe" || kind == "unsubscribe" || kind == "psubscribe" || kind == "punsubscribe" ||
       kind == "ssubscribe" || kind == "sunsubscribe") &&
      e.size() == 3 && e[2].kind == Reply::Kind::Integer) {
    // An unsubscribe from every channel names none: a nil channel.
    return Subscription{kind, isText(e[1]) ? std::move(e[1].str) : std::string(), e[2].integer};
  }
  if (kind == "pong" && e.size() == 2 && isText(e[1])) return Pong{std::move(e[1].str)};
  return r;
}

asio::awaitable<Error> PubSubConn::Subscribe(std::vector<std::string> channels) {
  co_return co_await command(*conn_, "SUBSCRIBE", std::move(channels));
}

asio::awaitable<Error> PubSubConn::Unsubscribe(std::vector<std::string> channels) {
  co_return co_await command(*conn_, "UNSUBSCRIBE", std::move(channels));
}

asio::awaitable<Result<PubSubReply>> PubSubConn::Receive() {
  auto r = co_await conn_->Receive();
  if (!r) co_return r.error();
  co_return Classify(std::move(*r));
}

Result<std::optional<PubSubReply>> PubSubConn::TryReceive() {
  auto r = conn_->TryReceive();
  if (!r) return r.error();
  if (!*r) return std::optional<PubSubReply>();
  return std::optional<PubSubReply>(Classify(std::move(**r)));
}

}  // namespace qf::gateway::external::redis
