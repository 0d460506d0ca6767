// The servlet example of docs/servlets.md, kept compiling and correct here.
#include "lib/configuration/fields.hpp"
#include "lib/rpc/protocol/json/server-codec.hpp"

namespace game {
struct Move {
  std::string Piece;
  std::int32_t Square = 0;
};
// The table is a function-local static, so it is built on the first call and later calls return a
// reference to that same object. The std::type_identity<Move> parameter holds no data; it only
// lets overload resolution pick the function for Move.
inline const qf::configuration::Table& ConfigFields(std::type_identity<Move>) {
  using qf::configuration::Field;
  static const auto t = qf::configuration::Table::Of<Move>("Move", {
      Field::Member<&Move::Piece>("Piece", "piece"),
      Field::Member<&Move::Square>("Square", "square"),
  });
  return t;
}

// One received message: {"jsonrpc":"2.0","method":"game.move","id":1,
// "params":["7","true","{\"piece\":\"rook\",\"square\":18}"]}
qf::Result<std::string> onMessage(qf::rpc::protocol::ServerCodec& codec, std::string_view message) {
  auto req = codec.NewRequest(message);
  if (!req) return req.error();
  qf::util::reflect::Int gameID = 0;  // "int"; std::int64_t is "int64", int is "int32"
  bool check = false;
  Move move;
  // Targets are filled by position: "7" goes to gameID, "true" to check and the JSON text to move.
  // An Error tests true when it holds a failure, so the branch is the refusal.
  if (qf::Error err = (*req)->ReadParams(&gameID, &check, &move)) {
    return (*req)->NewResponse(nullptr, err);  // a -32602 error object
  }
  // {"jsonrpc":"2.0","result":{"method":"game.moved","params":["7","ok","{\"piece\":..."]}}
  return codec.NewNotification("game.moved", {gameID, "ok", move});
}
}  // namespace game

#include <gtest/gtest.h>

namespace {

TEST(ServletExample, BindsAndNotifies) {
  qf::rpc::protocol::json::ServerCodec codec;
  auto out = game::onMessage(codec, R"({"jsonrpc":"2.0","method":"game.move","id":1,)"
                                    R"("params":["7","true","{\"piece\":\"rook\",\"square\":18}"]})");
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(*out, R"({"jsonrpc":"2.0","result":{"method":"game.moved",)"
                  R"("params":["7","ok","{\"piece\":\"rook\",\"square\":18}"]}})");

  // "x" is no integer, so binding fails at index 0, which the message shows as int[0]. onMessage
  // still returns a value, because the refusal is itself a reply to send; that reply repeats the
  // request's id and params.
  auto refused = game::onMessage(codec, R"({"jsonrpc":"2.0","method":"game.move","id":1,"params":["x","1","{}"]})");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"jsonrpc":"2.0","error":{"code":-32602,)"
                      R"("message":"Type conversion of value[x] has been failed to int[0]",)"
                      R"("data":["x","1","{}"]},"id":1})");
}

}  // namespace
