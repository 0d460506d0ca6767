/*
 * Checks the two written forms of a protocol error: the one-line text of Message and the JSON
 * object of AppendJSON.
 */
#include "lib/rpc/protocol/error.hpp"

#include <cmath>
#include <string>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace qf::rpc::protocol {
namespace {

// Data given as a parsed value comes out with sorted keys and < escaped, while raw data keeps its
// own spelling, so 1.50 stays 1.50.
TEST(ProtocolError, TextAndErrorObject) {
  const struct {
    qf::Error err;
    const char* text;
    const char* object;
  } cases[] = {
      {qf::Error::Make<Error>(CodeInvalidParams, "bad"), "Code[-32602] Message[bad] Data[null]",
       R"({"code":-32602,"message":"bad","data":null})"},
      {qf::Error::Make<Error>(CodeServerError, "", boost::json::parse(R"({"b":1,"a":"<"})")),
       R"(Code[-32000] Message[] Data[{"a":"\u003c","b":1}])",
       R"({"code":-32000,"message":"","data":{"a":"\u003c","b":1}})"},
      {Error::WithRawData(CodeParseError, "x \"y\"", R"([1.50,"a"])"), R"(Code[-32700] Message[x "y"] Data[[1.50,"a"]])",
       R"({"code":-32700,"message":"x \"y\"","data":[1.50,"a"]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.err.Message(), c.text);
    const auto* e = c.err.As<Error>();
    ASSERT_NE(e, nullptr);
    std::string out;
    EXPECT_FALSE(e->AppendJSON(out));
    EXPECT_EQ(out, c.object);
  }
}

// AppendJSON can hand the writer's error back, but Message returns only text, so it puts that
// error's text where the data would stand.
TEST(ProtocolError, DataTheWriterRefusesIsAnError) {
  const Error e(CodeInternalError, "m", boost::json::value(std::nan("")));
  std::string out;
  EXPECT_EQ(e.AppendJSON(out).Message(), "json: unsupported value: NaN");
  EXPECT_EQ(e.Message(), "Code[-32603] Message[m] Data[json: unsupported value: NaN]");
}

}  // namespace
}  // namespace qf::rpc::protocol
