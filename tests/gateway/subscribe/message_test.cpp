/*
 * Pins the text forms that push messages depend on: enumeration names and their JSON, the decoding
 * of a JSON payload into a message, and the wording of the channel errors. Results come in two
 * polarities: UnmarshalJSON returns an Error that is true on failure, while MarshalJSON and
 * DecodeMessage return a result that is false on failure. The enumeration checks come first
 * because DecodeMessage reports a bad targetType with the same error text. The tests share no
 * state, and the larger ones walk tables in which each row is an independent input.
 */
#include "gateway/subscribe/message.hpp"

#include <gtest/gtest.h>

#include <type_traits>

#include "gateway/const.hpp"

namespace qf::gateway::subscribe {
namespace {

TEST(Enumerations, NamesAndJSON) {
  EXPECT_EQ(String(ClientType::MEMBER), "MEMBER");
  EXPECT_EQ(*gateway::MarshalJSON(ClientType::MEMBER), "\"MEMBER\"");
  EXPECT_EQ(*MarshalJSON(TargetType::PROBE), "\"PROBE\"");
  // 7 lies outside the enumeration: String answers with an empty name, whereas MarshalJSON fails,
  // so an invalid value never becomes JSON.
  EXPECT_EQ(String(static_cast<TargetType>(7)), "");
  auto bad = MarshalJSON(static_cast<TargetType>(7));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "Invalid EnumType[] value");

  // Starts from a value other than the expected one, so the check below proves that the call wrote
  // to it.
  TargetType t = TargetType::MEMBER_SESSION;
  EXPECT_FALSE(UnmarshalJSON(t, "\"MEMBER\""));
  EXPECT_EQ(t, TargetType::MEMBER);

  struct Case {
    const char* json;
    const char* error;  // nullptr: any decoder error
  };
  // Names match case-sensitively. null and "" both count as an empty name and give the same error;
  // a number or an unterminated string gives an error whose wording is left open.
  const Case cases[] = {
      {"\"member\"", "Invalid EnumType[member] value"},
      {"null", "Invalid EnumType[] value"},
      {"\"\"", "Invalid EnumType[] value"},
      {"1", nullptr},
      {"\"MEMBER", nullptr},
  };
  for (const auto& c : cases) {
    // A failed decode must leave the target as it was, so PROBE has to survive every row.
    TargetType keep = TargetType::PROBE;
    const Error err = UnmarshalJSON(keep, c.json);
    ASSERT_TRUE(err) << c.json;
    if (c.error) {
      EXPECT_EQ(err.Message(), c.error) << c.json;
    }
    EXPECT_EQ(keep, TargetType::PROBE) << c.json;
  }
  ClientType ct = ClientType::MEMBER;
  EXPECT_FALSE(UnmarshalJSON(ct, "\"PROBE\""));
  EXPECT_EQ(ct, ClientType::PROBE);
}

// One enumeration of what can be addressed: each name reads back as the
// value it was written from, and a session's client kind is the very value
// a push addresses that kind by.
TEST(Enumerations, OneTableForEveryKind) {
  static_assert(std::is_same_v<ClientType, TargetType>);
  // Casting the index works only while the enumerators run from 0 without gaps, in the order of
  // the name table.
  for (std::size_t i = 0; i < kTargetTypeNames.size(); ++i) {
    const auto t = static_cast<TargetType>(i);
    EXPECT_EQ(String(t), kTargetTypeNames[i]);
    auto json = MarshalJSON(t);
    ASSERT_TRUE(json) << i;
    // One past the last name, which no table entry equals, so a decode that wrote nothing can't
    // pass.
    TargetType back = static_cast<TargetType>(kTargetTypeNames.size());
    EXPECT_FALSE(UnmarshalJSON(back, *json)) << *json;
    EXPECT_EQ(back, t) << *json;
  }
  EXPECT_EQ(String(static_cast<TargetType>(kTargetTypeNames.size())), "");
}

TEST(DecodeMessage, Members) {
  // `raw` is the undecoded JSON text of the raw member, spaces and quotes kept, and nullopt when
  // it is absent; `message` holds the bytes after Base64 decoding, so "aGVsbG8=" gives "hello".
  struct Case {
    const char* payload;
    TargetType type;
    std::vector<std::string> targets;
    std::optional<std::string> raw;
    std::string message;
  };
  const Case cases[] = {
      {R"({"targets":["s-1"],"Message":"aGVsbG8="})", TargetType::MEMBER_SESSION, {"s-1"}, std::nullopt, "hello"},
      {R"({"targetType":"MEMBER","targets":["m"],"message":{"a": [1, 2]}})", TargetType::MEMBER, {"m"},
       R"({"a": [1, 2]})", ""},
      {"null", TargetType::MEMBER_SESSION, {}, std::nullopt, ""},
      {" {} ", TargetType::MEMBER_SESSION, {}, std::nullopt, ""},
      // Names: only the exact "Message" is the payload; every other
      // spelling of it is the raw member; other fields fold.
      {R"({"MESSAGE":"x","TargetType":"PROBE","TARGETS":["a","b"]})", TargetType::PROBE, {"a", "b"}, "\"x\"", ""},
      {R"({"Message":"YQ==","message":"YQ=="})", TargetType::MEMBER_SESSION, {}, "\"YQ==\"", "a"},
      // The later of two members for one field wins.
      {R"({"targets":["a"],"Targets":["b"],"Message":"YQ==","Message":"Yg=="})", TargetType::MEMBER_SESSION,
       {"b"}, std::nullopt, "b"},
      {R"({"targets":null,"Message":null,"unknown":[1]})", TargetType::MEMBER_SESSION, {}, std::nullopt, ""},
      // Payload bytes are whatever the Base64 holds, invalid UTF-8 included;
      // line breaks inside the Base64 are skipped.
      {R"({"Message":"/w\r\n=="})", TargetType::MEMBER_SESSION, {}, std::nullopt, std::string("\xff", 1)},
      {R"({"Message":""})", TargetType::MEMBER_SESSION, {}, std::nullopt, ""},
      {R"({"Message":"\u0059\u0051=="})", TargetType::MEMBER_SESSION, {}, std::nullopt, "a"},
  };
  for (const auto& c : cases) {
    auto m = DecodeMessage(c.payload);
    // Has to be an ASSERT: the checks below dereference the result.
    ASSERT_TRUE(m) << c.payload << ": " << m.error().Message();
    EXPECT_EQ(m->TargetType, c.type) << c.payload;
    EXPECT_EQ(m->Targets, c.targets) << c.payload;
    EXPECT_EQ(m->MessageRaw, c.raw) << c.payload;
    EXPECT_EQ(m->Message, c.message) << c.payload;
  }
}

// Unlike a null "targets" or "Message", a null targetType or a null inside the targets array is
// refused. The bad Base64 rows are valid JSON, so only the padding or alphabet fails them: "YQ="
// is one character short, "Y=Q=" has padding in the middle.
TEST(DecodeMessage, Undecodable) {
  const char* cases[] = {
      "",
      "not json",
      R"({"targets":["a"]} x)",
      "[1]",
      "\"text\"",
      "12",
      R"({"targetType":"member"})",
      R"({"targetType":"OTHER"})",
      R"({"targetType":1})",
      R"({"targetType":null})",
      R"({"targets":"a"})",
      R"({"targets":["a",2]})",
      R"({"targets":["a",null]})",
      R"({"Message":"not base64!"})",
      R"({"Message":"YQ="})",
      R"({"Message":"Y=Q="})",
      R"({"Message":"Y==="})",
      R"({"Message":5})",
  };
  for (const char* payload : cases) {
    auto m = DecodeMessage(payload);
    EXPECT_FALSE(m) << payload;
  }
  // The enumeration's own error comes through with nothing added by the decoder.
  auto m = DecodeMessage(R"({"targetType":"OTHER"})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "Invalid EnumType[OTHER] value");
}

TEST(ChannelErrors, QuoteTheChannel) {
  EXPECT_EQ(Error::Make<ChannelExistError>("/webapp").Message(),
            "Subscriber: Channel[\"/webapp\"] is already subscribed.");
  EXPECT_EQ(Error::Make<ChannelIsNotExistError>("/webapp").Message(), "Subscriber: Channel[\"/webapp\"] is not subscribed.");
  // Quotes, newlines and unprintable bytes are escaped, so a channel name can't break the message
  // into a second line: byte 0x01 shows as the four characters \x01.
  EXPECT_EQ(Error::Make<ChannelIsNotExistError>("a\"b\n\x01\xff").Message(),
            "Subscriber: Channel[\"a\\\"b\\n\\x01\\xff\"] is not subscribed.");
  const Error e = Error::Make<ChannelExistError>("x");
  // As gives a pointer, checked before use; the Channel behind it is the plain name, without the
  // quoting seen in Message.
  ASSERT_NE(e.As<ChannelExistError>(), nullptr);
  EXPECT_EQ(e.As<ChannelExistError>()->Channel, "x");
}

}  // namespace
}  // namespace qf::gateway::subscribe
