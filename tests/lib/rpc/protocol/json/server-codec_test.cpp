/*
 * Checks the server side of JSON-RPC 2.0: decoding a request, reading its params and writing the
 * response. A request object is made even from text that is not JSON; the fault is kept in it and
 * comes out of Params, from where a caller passes it to NewResponse. The response takes its id
 * from the same request object. Results reach it as a parsed value through NewResponse or as text
 * through NewResponseWithString, and the tests fix the exact bytes written for both.
 */
#include "lib/rpc/protocol/json/server-codec.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "lib/util/encoding/json/reader.hpp"

namespace qf::rpc::protocol::json {
namespace {

using util::encoding::json::MaxDepth;
using util::encoding::json::SyntaxError;

// The codec is local, so the request must stand on its own once this returns.
std::unique_ptr<protocol::ServerRequestCodec> decode(std::string_view message) {
  ServerCodec codec;
  auto r = codec.NewRequest(message);
  EXPECT_TRUE(r) << "NewRequest never fails";
  return r ? std::move(*r) : nullptr;
}

// The code of the error that Params reports, or nullopt when it succeeds.
std::optional<ErrorCode> paramsCode(protocol::ServerRequestCodec& c) {
  auto p = c.Params();
  if (p) return std::nullopt;
  const auto* e = p.error().As<Error>();
  EXPECT_NE(e, nullptr) << p.error().Message();
  // The 0 marks an error of some other type. No case expects it, so it cannot pass for a success,
  // which is nullopt.
  return e ? e->Code : 0;
}

// With the default err this writes a plain result. A failure to write is reported here and gives
// an empty string, which then also fails the caller's comparison.
std::string respond(protocol::ServerRequestCodec& c, const boost::json::value& result, const qf::Error& err = {}) {
  auto r = c.NewResponse(result, err);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::string();
}

// Text that is not one sound JSON object leaves nothing behind: with a stray x after the closing
// brace, even the good method and id before it are dropped. In a sound object a bad member spoils
// only itself, so the id can still be echoed with the error. A null method counts as a missing
// one, and Params does not complain about either.
TEST(JSONServerCodec, DecodingTheRequestMembers) {
  const struct {
    std::string message;
    std::optional<ErrorCode> code;  // of Params
    // Follows the last id member: true unless it is missing or null. The value false is an id like
    // any other, so "id":null followed by "Id":false expects a response.
    bool hasResponse;
    std::string method;
  } cases[] = {
      {R"({"jsonrpc":"2.0","method":"svc.m","params":["a"],"id":1})", std::nullopt, true, "svc.m"},
      {"not json", CodeInvalidRequest, false, ""},
      {R"({"jsonrpc":"2.0","method":"svc.m","id":1} x)", CodeInvalidRequest, false, ""},
      {R"({"jsonrpc":"2.0","method":"svc.m","id":1)", CodeInvalidRequest, false, ""},
      {"", CodeInvalidRequest, false, ""},
      {R"([{"jsonrpc":"2.0","method":"svc.m","id":1}])", CodeInvalidRequest, false, ""},
      {R"("2.0")", CodeInvalidRequest, false, ""},
      {"null", CodeInvalidRequest, false, ""},
      // "jsonrpc" wrong in each way; the other members are still read.
      {R"({"jsonrpc":2.0,"method":"svc.m","id":1})", CodeInvalidRequest, true, "svc.m"},
      {R"({"jsonrpc":"2.0 ","method":"svc.m","id":1})", CodeInvalidRequest, true, "svc.m"},
      {R"({"method":"svc.m","id":1})", CodeInvalidRequest, true, "svc.m"},
      {R"({"jsonrpc":null,"method":"svc.m"})", CodeInvalidRequest, false, "svc.m"},
      // A member of the wrong type keeps the parse error.
      {R"({"jsonrpc":"2.0","method":5,"id":1})", CodeParseError, true, ""},
      {R"({"jsonrpc":"2.0","method":["svc.m"]})", CodeParseError, false, ""},
      {R"({"jsonrpc":"2.0","method":null,"id":1})", std::nullopt, true, ""},
      // Names without regard to case, the last of a repeated member, other
      // members ignored, escapes in names and values.
      {R"({"JSONRPC":"2.0","Method":"svc.m","ID":1,"extra":{"id":2}})", std::nullopt, true, "svc.m"},
      {"{\"j\xc5\xbfonrpc\":\"2.0\",\"method\":\"svc.m\"}", std::nullopt, false, "svc.m"},
      {R"({"jsonrpc":"1.0","method":"a","jsonrpc":"2.0","METHOD":"b"})", std::nullopt, false, "b"},
      {R"({"jsonrpc":"2.0","jsonrpc":"1.0"})", CodeInvalidRequest, false, ""},
      {R"({"jsonrpc":"2.0","id":1,"id":null})", std::nullopt, false, ""},
      {R"({"jsonrpc":"2.0","id":null,"Id":false})", std::nullopt, true, ""},
      {R"( { "\u006aSonrpc" : "2\u002e0" , "method" : "a\"b" } )", std::nullopt, false, "a\"b"},
  };
  for (const auto& c : cases) {
    auto codec = decode(c.message);
    ASSERT_NE(codec, nullptr);
    EXPECT_EQ(paramsCode(*codec), c.code) << c.message;
    // Asked after Params, which may have failed, because a failed request still has to be answered
    // when it has an id.
    EXPECT_EQ(codec->HasResponse(), c.hasResponse) << c.message;
    EXPECT_EQ(codec->Method(), c.method) << c.message;
  }
}

// The data of the error is the request as it was understood. The jsonrpc and method members are
// written even when empty, params and id only when they were sent. In the last case the method 5
// could not be stored, so method is empty while the id 7 is still there. Params and id lose their
// spaces but keep their number spelling, so 1.50 stays 1.50.
TEST(JSONServerCodec, RequestErrorsCarryTheRecordAsData) {
  const struct {
    std::string message, response;
  } cases[] = {
      {"not json",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc must be 2.0","data":{"jsonrpc":"","method":""}}})"},
      {R"({"jsonrpc":"2.0 ", "params": [ "<a>", null ], "id": { "k" : 1.50 }})",
       R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc must be 2.0","data":)"
       R"({"jsonrpc":"2.0 ","method":"","params":["\u003ca\u003e",null],"id":{"k":1.50}}},"id":{"k":1.50}})"},
      {R"({"jsonrpc":"2.0","method":5,"id":7})",
       R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"json: cannot decode number into member method of type string",)"
       R"("data":{"jsonrpc":"2.0","method":"","id":7}},"id":7})"},
  };
  for (const auto& c : cases) {
    auto codec = decode(c.message);
    auto p = codec->Params();
    ASSERT_FALSE(p) << c.message;
    // The null result adds no "result" member beside the error.
    EXPECT_EQ(respond(*codec, nullptr, p.error()), c.response);
  }
  auto codec = decode("[]");
  EXPECT_EQ(codec->Params().error().Message(),
            R"(Code[-32600] Message[jsonrpc must be 2.0] Data[{"jsonrpc":"","method":""}])");
}

// An id goes back as the text that came in, not as a parsed value: 1.50 keeps its zero, the 23
// digits are not rounded, and the members of an object stay in the order b, a. Only spaces outside
// strings are dropped, and <, >, & and U+2028 are escaped.
TEST(JSONServerCodec, IdsAreEchoedAsSent) {
  const struct {
    std::string id;  // member text; empty: no "id" member
    std::string response;
  } cases[] = {
      {"", R"({"jsonrpc":"2.0","result":true})"},
      {"null", R"({"jsonrpc":"2.0","result":true})"},
      {"0", R"({"jsonrpc":"2.0","result":true,"id":0})"},
      {R"("")", R"({"jsonrpc":"2.0","result":true,"id":""})"},
      {"false", R"({"jsonrpc":"2.0","result":true,"id":false})"},
      {"1.50", R"({"jsonrpc":"2.0","result":true,"id":1.50})"},
      {"12345678901234567890123", R"({"jsonrpc":"2.0","result":true,"id":12345678901234567890123})"},
      {" { \"b\" : [ 1 , 2 ] , \"a\" : \"x y\" } ", R"({"jsonrpc":"2.0","result":true,"id":{"b":[1,2],"a":"x y"}})"},
      {"\"<&>\xe2\x80\xa8\"", R"({"jsonrpc":"2.0","result":true,"id":"\u003c\u0026\u003e\u2028"})"},
  };
  for (const auto& c : cases) {
    std::string message = R"({"jsonrpc":"2.0","method":"m")";
    if (!c.id.empty()) message += ",\"id\":" + c.id;
    message += "}";
    auto codec = decode(message);
    // An id of "" is still an id; here an empty c.id means that the member is absent, while the
    // quoted empty string is a case of its own.
    EXPECT_EQ(codec->HasResponse(), c.id != "" && c.id != "null") << c.id;
    EXPECT_EQ(respond(*codec, true), c.response) << c.id;
  }
}

// Missing, null and empty params all give an empty list, and a null element gives an empty string.
// One element of any other type fails the whole list.
TEST(JSONServerCodec, ParamsAreAListOfStrings) {
  const struct {
    std::string params;  // member text; empty: no "params" member
    std::vector<std::string> strings;
  } ok[] = {
      {"", {}},
      {"null", {}},
      {"[]", {}},
      {R"(["a",null,"c"])", {"a", "", "c"}},
      {R"([ "\u0041\n" , "" ])", {"A\n", ""}},
  };
  for (const auto& c : ok) {
    std::string message = R"({"jsonrpc":"2.0","method":"m")";
    if (!c.params.empty()) message += ",\"params\":" + c.params;
    // The joined message is a temporary that ends with this statement, so the request cannot keep
    // views into it for the later Params call.
    auto codec = decode(message + "}");
    auto p = codec->Params();
    ASSERT_TRUE(p) << c.params << ": " << p.error().Message();
    EXPECT_EQ(*p, c.strings) << c.params;
  }
  const struct {
    std::string params, data;
  } bad[] = {
      {R"({"a":"b"})", R"({"a":"b"})"}, {R"(["a", 1])", R"(["a",1])"}, {R"(["a",{}])", R"(["a",{}])"},
      {R"("a")", R"("a")"},             {"5", "5"},                     {R"([["a"]])", R"([["a"]])"},
      {"[true]", "[true]"},
  };
  for (const auto& c : bad) {
    auto codec = decode(R"({"jsonrpc":"2.0","method":"m","id":1,"params":)" + c.params + "}");
    auto first = codec->Params();
    ASSERT_FALSE(first) << c.params;
    const auto* e = first.error().As<Error>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, CodeInvalidParams);
    // The data holds the whole params member, not just the element at fault: ["a", 1] comes back
    // as ["a",1].
    EXPECT_EQ(e->RawData, c.data);
    // The failure is kept: the very same error object, for ReadParams too.
    auto second = codec->Params();
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error() == first.error());
    // The kept error is returned even though no target is given.
    EXPECT_TRUE(codec->ReadParams({}) == first.error());
  }
}

TEST(JSONServerCodec, ResultTextsAreWrittenAgainByOurRules) {
  const struct {
    std::string text, response;
  } cases[] = {
      {"", R"({"jsonrpc":"2.0","id":1})"},
      {" \t\r\n", R"({"jsonrpc":"2.0","id":1})"},
      {"null", R"({"jsonrpc":"2.0","id":1})"},
      {"\xc2\xa0 null\xe3\x80\x80\n", R"({"jsonrpc":"2.0","id":1})"},
      {"false", R"({"jsonrpc":"2.0","result":false,"id":1})"},
      {"0", R"({"jsonrpc":"2.0","result":0,"id":1})"},
      {R"("")", R"({"jsonrpc":"2.0","result":"","id":1})"},
      {" 2.50 ", R"({"jsonrpc":"2.0","result":2.5,"id":1})"},
      {R"({"b":1,"a":2})", R"({"jsonrpc":"2.0","result":{"a":2,"b":1},"id":1})"},
      {R"({"a":1,"a":2})", R"({"jsonrpc":"2.0","result":{"a":2},"id":1})"},
      {"12345678901234567890", R"({"jsonrpc":"2.0","result":12345678901234567000,"id":1})"},
      {"[1e21,1E-7,0.000001,-0.0]", R"({"jsonrpc":"2.0","result":[1e+21,1e-7,0.000001,-0],"id":1})"},
      {"\"<\\u2028\xff\"", R"({"jsonrpc":"2.0","result":"\u003c\u2028\ufffd","id":1})"},
  };
  // One request serves every case, since writing a response does not use it up.
  auto codec = decode(R"({"jsonrpc":"2.0","method":"m","id":1})");
  for (const auto& c : cases) {
    auto r = codec->NewResponseWithString(c.text, {});
    ASSERT_TRUE(r) << c.text << ": " << r.error().Message();
    EXPECT_EQ(*r, c.response) << c.text;
  }
}

// The offset counts bytes up to and including the one at fault, after the outer space is trimmed:
// in [1,] the bracket is byte 4, and "  abc  " fails at 1, not 3. When the text ends too early the
// offset is its trimmed length, as with the 5 bytes left of the unfinished object.
TEST(JSONServerCodec, InvalidResultTextsFailWithTheirOffset) {
  const struct {
    std::string text;
    std::int64_t offset;
  } cases[] = {
      {"abc", 1}, {"  abc  ", 1}, {"[1,]", 4}, {"{\"a\":1} x", 9}, {" {\"a\": \n", 5}, {"tru", 3},
  };
  auto codec = decode(R"({"jsonrpc":"2.0","method":"m","id":1})");
  for (const auto& c : cases) {
    auto r = codec->NewResponseWithString(c.text, {});
    ASSERT_FALSE(r) << c.text;
    const auto* se = r.error().As<SyntaxError>();
    ASSERT_NE(se, nullptr) << r.error().Message();
    EXPECT_EQ(se->Offset, c.offset) << c.text;
  }
  // With an error given, the text is not read.
  auto r = codec->NewResponseWithString("abc", qf::Error::Make<Error>(CodeInternalError, "down"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"down","data":null},"id":1})");
}

// MaxDepth nested arrays are still accepted and written back unchanged; the wrapping pair of
// brackets below adds the one level that is too many.
TEST(JSONServerCodec, DeepResultsUpToTheParsersLimit) {
  auto codec = decode(R"({"jsonrpc":"2.0","method":"m"})");
  const std::string deep = std::string(MaxDepth, '[') + std::string(MaxDepth, ']');
  auto r = codec->NewResponseWithString(deep, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, R"({"jsonrpc":"2.0","result":)" + deep + "}");
  auto tooDeep = codec->NewResponseWithString("[" + deep + "]", {});
  ASSERT_FALSE(tooDeep);
  EXPECT_TRUE(tooDeep.error().Is<SyntaxError>());
}

// An error that is not a protocol error gets the code -32000, its own text as message and null as
// data; ErrEOF is treated the same way. A protocol error keeps its code, message and data.
TEST(JSONServerCodec, ErrorsInResponses) {
  auto codec = decode(R"({"jsonrpc":"2.0","method":"m","id":"x"})");
  const qf::Error invalid = qf::Error::Make<Error>(CodeInvalidParams, "bad", boost::json::parse(R"(["p"])"));
  const struct {
    boost::json::value result;
    qf::Error err;
    std::string response;
  } cases[] = {
      {nullptr, invalid, R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad","data":["p"]},"id":"x"})"},
      {nullptr, qf::Error::New("backend <down>"),
       R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"backend \u003cdown\u003e","data":null},"id":"x"})"},
      // A result and an error given together are both written.
      {"r", ErrEOF, R"({"jsonrpc":"2.0","result":"r","error":{"code":-32000,"message":"EOF","data":null},"id":"x"})"},
      {boost::json::parse(R"({"z":[1],"a":null})"), {}, R"({"jsonrpc":"2.0","result":{"a":null,"z":[1]},"id":"x"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(respond(*codec, c.result, c.err), c.response);
  // Without an id there is no "id" member.
  auto notification = decode(R"({"jsonrpc":"2.0","method":"m"})");
  EXPECT_EQ(respond(*notification, nullptr, invalid),
            R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"bad","data":["p"]}})");
  auto s = notification->NewResponseWithString("", qf::Error::New("e"));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"e","data":null}})");
  // A value the writer refuses is the caller's failure, not a response.
  auto nan = codec->NewResponse(std::nan(""), {});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

// NewRequestWithString takes the method, the params as plain strings and the id as a value. The
// strings are read back as given, so "a<" returns without an escape.
TEST(JSONServerCodec, RequestsBuiltFromTheirParts) {
  ServerCodec codec;
  const std::vector<std::string> params = {"a<", ""};
  auto r = codec.NewRequestWithString("svc.m", params, 7);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->Method(), "svc.m");
  EXPECT_TRUE((*r)->HasResponse());
  EXPECT_EQ(*(*r)->Params(), params);
  EXPECT_EQ(respond(**r, 1), R"({"jsonrpc":"2.0","result":1,"id":7})");

  // A null id makes a request without a response, and an empty list of params reads as empty, not
  // as an error.
  auto none = codec.NewRequestWithString("svc.n", {}, nullptr);
  ASSERT_TRUE(none);
  EXPECT_FALSE((*none)->HasResponse());
  EXPECT_TRUE((*none)->Params()->empty());

  // Here making the request can fail, because the id has to be written as JSON and NaN has no such
  // form.
  auto bad = codec.NewRequestWithString("svc.m", params, std::nan(""));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: unsupported value: NaN");
}

}  // namespace
}  // namespace qf::rpc::protocol::json
