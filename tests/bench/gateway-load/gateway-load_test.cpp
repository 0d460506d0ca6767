// gateway-load's own logic: the answer check that every relayed call goes
// through, the push message and stamp, and the modes' option defaults.
#include "bench/gateway-load/messages.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <string>
#include <vector>

#include "bench/gateway-load/options.hpp"

namespace qf::bench::gateway_load {
namespace {

// A correct answer yields the session id from the echoed metadata; a wrong one yields an error
// that tells what is off.
TEST(GatewayLoadAnswers, EchoAnswerCheckedAgainstItsRequest) {
  const std::string good =
      R"({"jsonrpc":"2.0","result":{"target":"demo","method":"echo","params":["s3-7"],)"
      R"("metadata":{"quenfall_grpc_client_type":"MEMBER","quenfall_grpc_session_id":"0f6c1c5e-aaaa-4bbb-8ccc-0123456789ab"}},"id":7})";
  auto ok = CheckEchoAnswer(good, 7, "s3-7");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "0f6c1c5e-aaaa-4bbb-8ccc-0123456789ab");

  // Missing metadata is no error: the check succeeds with an empty session id, so a caller that
  // needs the id must test for that itself.
  auto noMetadata = CheckEchoAnswer(R"({"jsonrpc":"2.0","result":{"params":["x"]},"id":1})", 1, "x");
  ASSERT_TRUE(noMetadata);
  EXPECT_EQ(*noMetadata, "");

  struct bad {
    std::string answer;
    std::int64_t id;
    std::string param;
    // A piece of the expected error text, so that a row has to fail for its own reason and not for
    // some earlier one.
    std::string says;
  };
  // The id must match in type as well as value: the string "1" is refused where the number 1 was
  // sent. The params must be exactly the one element sent, so ["x","x"] fails although it contains
  // "x".
  const std::vector<bad> cases = {
      {"not json", 1, "x", "not JSON"},
      {"[1]", 1, "x", "not an object"},
      {R"({"jsonrpc":"2.0","result":{"params":["x"]},"id":2})", 1, "x", "carries id 2"},
      {R"({"jsonrpc":"2.0","result":{"params":["x"]}})", 1, "x", "carries id none"},
      {R"({"jsonrpc":"2.0","result":{"params":["x"]},"id":"1"})", 1, "x", "carries id \"1\""},
      {R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"down","data":null},"id":1})", 1, "x", "error"},
      {R"({"jsonrpc":"1.0","result":{"params":["x"]},"id":1})", 1, "x", "jsonrpc"},
      {R"({"jsonrpc":"2.0","id":1})", 1, "x", "no result"},
      {R"({"jsonrpc":"2.0","result":{"params":["y"]},"id":1})", 1, "x", "are not [\"x\"]"},
      {R"({"jsonrpc":"2.0","result":{"params":["x","x"]},"id":1})", 1, "x", "are not"},
      {R"({"jsonrpc":"2.0","result":{},"id":1})", 1, "x", "missing"},
  };
  for (const auto& c : cases) {
    auto r = CheckEchoAnswer(c.answer, c.id, c.param);
    ASSERT_FALSE(r) << c.answer;
    EXPECT_NE(r.error().Message().find(c.says), std::string::npos) << c.answer << " -> " << r.error().Message();
  }
}

TEST(GatewayLoadAnswers, RequestsAndPushesAreTheJSONTheGatewayReads) {
  // Parsed back rather than compared as text, which leaves key order and spacing free. The quote
  // and the backslash in the parameter survive only if they were escaped.
  auto req = boost::json::parse(FormatRequest("demo.echo", "a\"b\\c", 42)).as_object();
  EXPECT_EQ(req.at("jsonrpc"), "2.0");
  EXPECT_EQ(req.at("method"), "demo.echo");
  EXPECT_EQ(req.at("params").as_array().at(0), "a\"b\\c");
  EXPECT_EQ(req.at("id"), 42);

  // Base64 in the standard alphabet with padding, for every length modulo 3.
  const std::vector<std::pair<std::string, std::string>> payloads = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xff\xfe", "//4="}};
  // The bytes ff fe split into the six-bit groups 63, 63 and 56, giving "//4="; the URL-safe
  // alphabet would give "__4=" instead. The other payloads leave remainders 0, 1, 2 and 0 modulo
  // 3.
  for (const auto& [bytes, b64] : payloads) {
    auto push = boost::json::parse(FormatPush("MEMBER_SESSION", "id-1", bytes)).as_object();
    EXPECT_EQ(push.at("targetType"), "MEMBER_SESSION");
    EXPECT_EQ(push.at("targets").as_array().size(), 1u);
    EXPECT_EQ(push.at("targets").as_array().at(0), "id-1");
    EXPECT_EQ(push.at("Message"), b64.c_str()) << bytes;
  }
}

TEST(GatewayLoadAnswers, StampsTravelAndStrangersAreRefused) {
  // Three different values, so that swapped fields would show; the publish time is too large for
  // 32 bits and would be cut by a narrower type.
  const PushStamp s{12345, 987654321012, 9999};
  auto back = ParseStamp(FormatStamp(s));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->seq, s.seq);
  EXPECT_EQ(back->publishedNs, s.publishedNs);
  EXPECT_EQ(back->session, s.session);
  // The form is strict: the word "push" and three unsigned numbers with single blanks between them
  // and nothing after. A trailing blank, a doubled one or a minus sign is enough to be refused, so
  // other payloads are not taken for stamps.
  for (const char* bad : {"", "push", "push 1 2", "push 1 2 3 ", "push 1 2 x", "push -1 2 3", "pull 1 2 3",
                          "push 1  2 3", "fanout 0"})
    EXPECT_FALSE(ParseStamp(bad)) << bad;
}

// Builds a command line around the arguments, with the program name at index 0 as main would get
// it. They are taken by value because argv points into their buffers, which must stay alive and
// writable during the call; the name is a literal and must not be written to.
Result<Options> parse(std::vector<std::string> args) {
  std::vector<char*> argv = {const_cast<char*>("gateway-load")};
  for (auto& a : args) argv.push_back(a.data());
  return parseOptions(static_cast<int>(argv.size()), argv.data());
}

TEST(GatewayLoadOptions, ModesAndTheirMemberDefaults) {
  struct row {
    std::vector<std::string> args;
    Mode mode;
    int connections, members, size;
  };
  // Without "-members", relay and stream take as many members as connections, fanout takes 1 and
  // pushrate 100. Slow mode overrides even an explicit "-connections 50" with 2 and has its own
  // default size, 16384, which "-size" still replaces. The pushrate row also covers the
  // "-mode=value" spelling.
  const std::vector<row> rows = {
      {{}, Mode::relay, 100, 100, 16},
      {{"-connections", "10", "-size", "64"}, Mode::relay, 10, 10, 64},
      {{"-mode", "fanout", "-connections", "10000"}, Mode::fanout, 10000, 1, 16},
      {{"-mode=pushrate", "-connections", "10000"}, Mode::pushrate, 10000, 100, 16},
      // The stream gives every session a member of its own; the slow mode
      // is always the non-reader and the reader, each its own member.
      {{"-mode", "stream", "-connections", "2000", "-messages", "200000"}, Mode::stream, 2000, 2000, 16},
      {{"-mode", "stream", "-connections", "2000", "-members", "10"}, Mode::stream, 2000, 10, 16},
      {{"-mode", "slow", "-connections", "50"}, Mode::slow, 2, 2, 16384},
      {{"-mode", "slow", "-size", "4096"}, Mode::slow, 2, 2, 4096},
      {{"-mode", "idle", "-connections", "15000", "-members", "3"}, Mode::idle, 15000, 3, 16},
  };
  for (const auto& r : rows) {
    auto o = parse(r.args);
    ASSERT_TRUE(o) << o.error().Message();
    EXPECT_EQ(o->mode, r.mode);
    EXPECT_EQ(o->connections, r.connections);
    EXPECT_EQ(o->members, r.members);
    EXPECT_EQ(o->size, r.size);
  }
  // Flags that the table leaves out, each set to a value of its own; the duration is read with its
  // unit and the port range is split at the dash.
  auto o = parse({"-redis", "127.0.0.1:6390", "-rate", "2000", "-duration", "5s", "-inflight", "8", "-port-range",
                  "40000-40099"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->redis, "127.0.0.1:6390");
  EXPECT_EQ(o->rate, 2000);
  EXPECT_EQ(o->duration, std::chrono::seconds(5));
  EXPECT_EQ(o->inflight, 8);
  EXPECT_EQ(o->portLow, 40000);

  // Besides unknown modes and values out of range, this refuses more members than connections (5
  // over 4), a Redis address without a host and a flag whose value is missing. "-h" also returns
  // no options, so callers meet it on the error path.
  const std::vector<std::vector<std::string>> bad = {{"-mode", "flood"},
                                                     {"-members", "0"},
                                                     {"-members", "5", "-connections", "4"},
                                                     {"-redis", "6379"},
                                                     {"-rate", "0"},
                                                     {"-messages", "0"},
                                                     {"-publishers", "0"},
                                                     {"-slow-bytes", "-1"},
                                                     {"-inflight"},
                                                     {"-h"}};
  // Only the first argument is printed on failure, so the three "-members" and "-mode" rows are
  // told apart by little more than the flag.
  for (const auto& args : bad) EXPECT_FALSE(parse(args)) << args[0];
}

}  // namespace
}  // namespace qf::bench::gateway_load
