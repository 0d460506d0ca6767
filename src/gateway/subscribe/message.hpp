#pragma once
// Push messages: what other services publish on a Redis channel for the
// gateway to forward to member connections, how one is decoded, and the
// errors of subscribing a channel.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "gateway/const.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::subscribe {

// How a push message's targets are read: the gateway's one enumeration
// of what can be addressed.
using gateway::TargetType;
using gateway::String;
using gateway::MarshalJSON;
using gateway::UnmarshalJSON;

struct Message {
  subscribe::TargetType TargetType = subscribe::TargetType::MEMBER_SESSION;
  std::vector<std::string> Targets;
  // The "message" member's text as received (any other spelling of the
  // name than "Message"); not forwarded.
  std::optional<std::string> MessageRaw;
  // The payload, forwarded unchanged to every addressed connection.
  std::string Message;
};

// Decodes one push message: a JSON object (or null, an empty message) with
// "targetType", "targets", "message" and the Base64 payload "Message".
// Nothing of a message that fails is returned.
Result<Message> DecodeMessage(std::string_view payload);

// The decoded messages of one batch of payloads, in their order.
using Messages = std::vector<Message>;
// A channel's message queue: capacity 0, a batch (never empty) at a time,
// closed by the subscriber when the channel ends; safe to use from any
// thread.
using MessageChan = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, Messages)>;

class ChannelExistError : public ErrorValue {
 public:
  explicit ChannelExistError(std::string channel) : Channel(std::move(channel)) {}
  std::string Message() const override;
  const std::string Channel;
};

class ChannelIsNotExistError : public ErrorValue {
 public:
  explicit ChannelIsNotExistError(std::string channel) : Channel(std::move(channel)) {}
  std::string Message() const override;
  const std::string Channel;
};

}  // namespace qf::gateway::subscribe
