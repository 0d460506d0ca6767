#include "gateway/rpc/server/server-handler.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "lib/server/socket/web/server-handler.hpp"

namespace qf::gateway::rpc::server {
namespace {

using std::chrono::seconds;

template <class T>
class UpperLevelTest : public ::testing::Test {};

using Levels = ::testing::Types<qf::server::socket::web::ServerHandlers, ServerHandlers>;
TYPED_TEST_SUITE(UpperLevelTest, Levels);

// The levels above the socket level validate exactly like it, whichever part
// the call comes through, and a copy (the way the assembly takes the decoded
// record) carries every setting.
TYPED_TEST(UpperLevelTest, ValidateIsTheSocketLevels) {
  TypeParam decoded;
  decoded.Address = "127.0.0.1:8080";
  decoded.PingTimeout = seconds(20);
  TypeParam h = decoded;
  qf::server::ReadWriteHandlers& part = h;
  EXPECT_FALSE(part.Validate());

  const qf::server::socket::ReadWriteHandler& rw = h;
  EXPECT_EQ(h.GetConcurrency(), 262144);
  EXPECT_EQ(h.GetName(), "Server");
  EXPECT_EQ(h.Address, "127.0.0.1:8080");
  EXPECT_EQ(rw.GetMaxMessageSize(), 4096);
  EXPECT_EQ(rw.GetPongTimeout(), seconds(60));
  EXPECT_EQ(rw.GetPingTimeout(), seconds(20));
  EXPECT_EQ(rw.GetPingPeriod(), seconds(18));
  EXPECT_FALSE(rw.IsEnableCompression());
  // The decoded record itself is untouched.
  EXPECT_EQ(decoded.Concurrency, 0);
  EXPECT_EQ(decoded.PingPeriod, seconds(0));
}

}  // namespace
}  // namespace qf::gateway::rpc::server
