#include "gateway/subscribe/message.hpp"

#include <array>

#include <boost/json/value.hpp>

#include "gateway/const.hpp"
#include "lib/util/encoding/base64.hpp"
#include "lib/util/encoding/json/members.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::gateway::subscribe {

namespace json = util::encoding::json;

namespace {

Error cannotDecode(std::string_view value, std::string_view into) {
  return Errorf("json: cannot decode {} into {}", json::KindName(value), into);
}

// The members a push message has. An exact name goes to its own field;
// any other spelling to the first of these whose name it equals without
// regard to case, so every other spelling of "Message" is "message".
enum class field { none, targetType, targets, messageRaw, message };

field fieldOf(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, field>, 4> kFields{{
      {"targetType", field::targetType},
      {"targets", field::targets},
      {"message", field::messageRaw},
      {"Message", field::message},
  }};
  // Exact names need a pass of their own: "message" stands before "Message" in the table, so a
  // single pass ignoring case would put the payload into MessageRaw. "MESSAGE" matches nothing
  // here and becomes messageRaw in the second pass.
  for (const auto& [n, f] : kFields) {
    if (name == n) return f;
  }
  for (const auto& [n, f] : kFields) {
    if (json::MemberNamesMatch(name, n)) return f;
  }
  return field::none;
}

Result<std::vector<std::string>> decodeTargets(std::string_view value) {
  std::vector<std::string> targets;
  if (value == "null") return targets;
  auto v = json::Parse(value);
  if (!v) return v.error();
  if (!v->is_array()) return cannotDecode(value, "the targets list");
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return Error::New("json: cannot decode a non-string target into the targets list");
    // Copied with its size, so a target containing an escaped NUL is not cut short.
    targets.emplace_back(e.get_string().data(), e.get_string().size());
  }
  return targets;
}

Result<std::string> decodeBase64(std::string_view text) {
  std::optional<std::string> out = util::encoding::DecodeBase64(text);
  if (!out) return Error::New("illegal base64 data in the payload \"Message\"");
  return std::move(*out);
}

// A literal without escapes (what encoders write for Base64) is decoded
// where it lies, without a copy of its text: a large payload is held once
// encoded and once decoded. Line breaks, which come only escaped (peers'
// encoders may wrap long payloads), are skipped.
Result<std::string> decodePayload(std::string_view value) {
  if (value == "null") return std::string();
  if (value.front() != '"') return cannotDecode(value, "the payload \"Message\"");
  const std::string_view body = value.substr(1, value.size() - 2);
  if (body.find('\\') == std::string_view::npos) return decodeBase64(body);
  std::optional<std::string> text = json::StringText(value);
  if (!text) return cannotDecode(value, "the payload \"Message\"");
  std::erase_if(*text, [](char c) { return c == '\r' || c == '\n'; });
  return decodeBase64(*text);
}

// One member into its field; the later of two members for one field wins.
Error decodeMember(Message& m, field f, std::string_view value) {
  switch (f) {
    case field::targetType: return UnmarshalJSON(m.TargetType, value);
    case field::targets: {
      auto targets = decodeTargets(value);
      if (!targets) return targets.error();
      // Replaces the list rather than adding to it: ["a"] followed by a second "targets" of null
      // ends with no targets.
      m.Targets = std::move(*targets);
      return {};
    }
    // Kept as JSON text, not decoded: the string "hi" is stored as four characters, quotes
    // included.
    case field::messageRaw: m.MessageRaw.emplace(value); return {};
    case field::message: {
      auto payload = decodePayload(value);
      if (!payload) return payload.error();
      m.Message = std::move(*payload);
      return {};
    }
    case field::none: return {};
  }
  return {};
}

}  // namespace

Result<Message> DecodeMessage(std::string_view payload) {
  if (Error err = json::Validate(payload)) return err;
  const std::string_view text = json::TrimSpace(payload);
  Message m;
  if (text == "null") return m;
  if (text.front() != '{') return cannotDecode(text, "a push message");
  for (const auto& member : json::ObjectMembers(text)) {
    if (Error err = decodeMember(m, fieldOf(member.Name), member.Value)) return err;
  }
  return m;
}

std::string ChannelExistError::Message() const {
  return "Subscriber: Channel[" + util::encoding::Quote(Channel) + "] is already subscribed.";
}

// Unsubscribing also ends in this error before the first start, when no subscription map exists,
// and when repeated for a channel whose entry is already erased.
std::string ChannelIsNotExistError::Message() const {
  return "Subscriber: Channel[" + util::encoding::Quote(Channel) + "] is not subscribed.";
}

}  // namespace qf::gateway::subscribe
