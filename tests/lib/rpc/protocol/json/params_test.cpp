/*
 * Checks how the string params of a JSON request are bound to typed C++ targets, and how typed
 * values become string params again. Requests come from decode, which parses a whole message, and
 * ReadParams then converts each string to the type its target points to. In the other direction
 * notify turns values into the text of a notification. The last test joins both directions and
 * expects the record it started with.
 */
#include "lib/rpc/protocol/json/params.hpp"

#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "lib/configuration/fields.hpp"
#include "lib/rpc/protocol/json/server-codec.hpp"

namespace qf::test::rpc {

struct Move {
  std::string Piece;
  std::int32_t Square = 0;
};

// The names of Move in JSON, which are lower case and differ from the C++ members. The function
// stands in the namespace of Move so that argument-dependent lookup through
// std::type_identity<Move> can reach it. The table is static because a reference to it is
// returned.
inline const configuration::Table& ConfigFields(std::type_identity<Move>) {
  using configuration::Field;
  static const auto t = configuration::Table::Of<Move>("Move", {
      Field::Member<&Move::Piece>("Piece", "piece"),
      Field::Member<&Move::Square>("Square", "square"),
  });
  return t;
}

// An enum that has no text form: a notification refuses it instead of writing its number. Its
// qualified name is part of an expected message below, so renaming or moving it breaks that test.
enum class Color : std::int64_t { White = 1 };

}  // namespace qf::test::rpc

namespace qf::rpc::protocol::json {
namespace {

using test::rpc::Color;
using test::rpc::Move;
using util::reflect::Int;
using util::reflect::Value;

// The request outlives the ServerCodec that made it, which ends with this function.
std::unique_ptr<protocol::ServerRequestCodec> decode(std::string_view message) {
  ServerCodec codec;
  auto r = codec.NewRequest(message);
  EXPECT_TRUE(r);
  return r ? std::move(*r) : nullptr;
}

TEST(ReadParams, BindsTypedTargets) {
  // Every param is a string on the wire, so a record travels as JSON text inside a string. Its
  // member names match without regard to case: "SQUARE" fills Square with 18.
  auto req = decode(R"({"jsonrpc":"2.0","method":"game.move","id":1,)"
                    R"("params":["7","true","{\"piece\":\"knight\",\"SQUARE\":18}"]})");
  Int id = 0;
  bool flag = false;
  Move move;
  // An Error is true when it holds a failure, so ASSERT_FALSE asks for success here; a Result, as
  // Params returns, is true on success.
  ASSERT_FALSE(req->ReadParams(&id, &flag, &move));
  EXPECT_EQ(id, 7);
  EXPECT_TRUE(flag);
  EXPECT_EQ(move.Piece, "knight");
  EXPECT_EQ(move.Square, 18);

  // The same through any values, checked when bound.
  std::int8_t small = 0;
  // An empty Value as target takes the string as it is: "true" stays text and does not become a
  // bool.
  Value any;
  const std::vector<Value> targets{Value(&small), Value(&any), Value(&move)};
  ASSERT_FALSE(req->ReadParams(targets));
  EXPECT_EQ(small, 7);
  ASSERT_NE(any.As<std::string>(), nullptr);
  EXPECT_EQ(*any.As<std::string>(), "true");
}

TEST(ReadParams, FailureIsInvalidParamsAndIsKept) {
  auto req = decode(R"({"jsonrpc":"2.0","method":"m","id":1,"params":[ "300" , "<x>" ]})");
  // 300 is above 127, the largest int8, so the first target fails and keeps its 5.
  std::int8_t small = 5;
  std::string s;
  const qf::Error err = req->ReadParams(&small, &s);
  ASSERT_TRUE(err);
  const auto* e = err.As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, CodeInvalidParams);
  EXPECT_EQ(e->Msg, "Type conversion of value[300] has been failed to int8[0]");
  EXPECT_EQ(e->RawData, R"(["300","\u003cx\u003e"])") << "the raw params as data";
  EXPECT_EQ(small, 5);

  // Every later parameter access returns the very same error.
  EXPECT_TRUE(req->ReadParams(&s, &s) == err);
  auto params = req->Params();
  ASSERT_FALSE(params);
  EXPECT_TRUE(params.error() == err);

  // And the other way round: a failed Params is what ReadParams returns.
  auto bad = decode(R"({"jsonrpc":"2.0","method":"m","params":{"a":1}})");
  auto first = bad->Params();
  ASSERT_FALSE(first);
  EXPECT_TRUE(bad->ReadParams(&s) == first.error());

  // A request that is not sound binds nothing.
  auto broken = decode("not json");
  s = "kept";
  const qf::Error invalid = broken->ReadParams(&s);
  ASSERT_NE(invalid.As<Error>(), nullptr);
  EXPECT_EQ(invalid.As<Error>()->Code, CodeInvalidRequest);
  EXPECT_EQ(s, "kept");
}

TEST(ReadParams, WithoutParamsChangesNothing) {
  // A null params member counts as a missing one.
  for (const char* message : {R"({"jsonrpc":"2.0","method":"m"})", R"({"jsonrpc":"2.0","method":"m","params":null})"}) {
    auto req = decode(message);
    Int a = 3;
    std::string b = "b";
    EXPECT_FALSE(req->ReadParams(&a, &b)) << message;
    // Both of these targets are refused as soon as there is a param to bind, as the next test
    // shows.
    EXPECT_FALSE(req->ReadParams(std::vector<Value>{Value(Int{1}), Value()})) << "targets not even looked at";
    EXPECT_EQ(a, 3);
    EXPECT_EQ(b, "b");
  }
}

TEST(ReadParams, RefusesTargetsThatCannotReceive) {
  Int n = 0;
  Int* p = &n;
  const struct {
    std::vector<Value> targets;
    std::string msg;
  } cases[] = {
      {{Value(n)}, "Type of target[0] must be ptr but is int, value=1"},
      {{Value()}, "Type of target[0] must be ptr but is invalid, value=1"},
      {{Value(static_cast<Int*>(nullptr))}, "Type of target[0] is an empty ptr, value=1"},
      {{Value(&p)}, "Type of target[0] cannot be double ptr, value=1"},
  };
  for (const auto& c : cases) {
    // A new request for each case, since the first failure is kept and would answer for the later
    // cases too.
    auto req = decode(R"({"jsonrpc":"2.0","method":"m","params":["1"]})");
    const qf::Error err = req->ReadParams(c.targets);
    ASSERT_NE(err.As<Error>(), nullptr);
    EXPECT_EQ(err.As<Error>()->Msg, c.msg);
  }
}

std::string notify(std::string_view method, std::initializer_list<Value> params) {
  ServerCodec codec;
  auto r = codec.NewNotification(method, params);
  // The streamed text is evaluated only when the check fails, so error() is not asked of a good
  // result.
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : std::string();
}

// No params at all are written as null, not as an empty list. A record and a pointer to it give
// the same text, a null record pointer gives "null", and a bare nullptr gives the empty string.
TEST(NewNotification, WritesMethodAndStringParams) {
  Move move{"rook", 7};
  const struct {
    std::string got, want;
  } cases[] = {
      {notify("m", {}), R"({"jsonrpc":"2.0","result":{"method":"m","params":null}})"},
      {notify("game.update", {5, "ok"}), R"({"jsonrpc":"2.0","result":{"method":"game.update","params":["5","ok"]}})"},
      {notify("m", {move}), R"({"jsonrpc":"2.0","result":{"method":"m","params":["{\"piece\":\"rook\",\"square\":7}"]}})"},
      {notify("m", {&move}), R"({"jsonrpc":"2.0","result":{"method":"m","params":["{\"piece\":\"rook\",\"square\":7}"]}})"},
      {notify("m", {static_cast<Move*>(nullptr)}), R"({"jsonrpc":"2.0","result":{"method":"m","params":["null"]}})"},
      {notify("m", {nullptr, true, 2.5, std::numeric_limits<std::uint64_t>::max()}),
       R"({"jsonrpc":"2.0","result":{"method":"m","params":["","true","2.5","18446744073709551615"]}})"},
      {notify("m", {std::vector<Int>{1, 2}, "<&>"}),
       R"({"jsonrpc":"2.0","result":{"method":"m","params":["[1,2]","\u003c\u0026\u003e"]}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The index in the first two messages is the position of the param, so Color::White after "a" is
// param[1]. The NaN inside the vector is reported with the JSON writer's own message, without an
// index.
TEST(NewNotification, RefusesWhatHasNoText) {
  ServerCodec codec;
  Int n = 5;
  auto ptr = codec.NewNotification("m", {&n});
  ASSERT_FALSE(ptr);
  EXPECT_EQ(ptr.error().Message(), "Pointer of param[0] is permitted only Struct type");

  auto named = codec.NewNotification("m", {"a", Color::White});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().Message(),
            "String conversion of param[1] has been failed [Can not convert '1' of type 'qf::test::rpc::Color' to "
            "'string']");

  auto nan = codec.NewNotification("m", {std::vector<double>{std::numeric_limits<double>::quiet_NaN()}});
  ASSERT_FALSE(nan);
  EXPECT_EQ(nan.error().Message(), "json: unsupported value: NaN");
}

// The quotes in the name are escaped once in the record's text and again when that text becomes a
// JSON string, so both layers must be undone on reading.
TEST(TypedParameters, ARecordSentIsTheRecordReceived) {
  Move sent{"bishop \"b\"", -3};
  auto texts = convertParamsToStringArray(std::vector<Value>{Value(sent), Value(Int{42})});
  ASSERT_TRUE(texts) << texts.error().Message();
  ServerCodec codec;
  auto req = codec.NewRequestWithString("game.move", *texts, 1);
  ASSERT_TRUE(req);
  Move got;
  Int n = 0;
  ASSERT_FALSE((*req)->ReadParams(&got, &n));
  EXPECT_EQ(got.Piece, sent.Piece);
  EXPECT_EQ(got.Square, sent.Square);
  EXPECT_EQ(n, 42);
}

}  // namespace
}  // namespace qf::rpc::protocol::json
