#include "gateway/rpc/settings/rpc-settings.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "lib/server/socket/web/web-settings.hpp"

namespace qf::gateway::rpc::settings {
namespace {

using std::chrono::seconds;

template <class T>
class UpperLevelTest : public ::testing::Test {};

using Levels = ::testing::Types<qf::server::socket::web::ServerHandlers, ServerHandlers>;
TYPED_TEST_SUITE(UpperLevelTest, Levels);

// The socket level inside each upper level.
qf::server::socket::ServerHandlers& Socket(qf::server::socket::web::ServerHandlers& h) { return h.Socket; }
qf::server::socket::ServerHandlers& Socket(ServerHandlers& h) { return h.Web.Socket; }

// The levels above the socket level validate exactly like it, and a copy
// (the way the assembly takes the decoded record) carries every setting.
TYPED_TEST(UpperLevelTest, ValidateIsTheSocketLevels) {
  TypeParam decoded;
  Socket(decoded).Server.Connection.Address = "127.0.0.1:8080";
  Socket(decoded).ReadWrite.PingTimeout = seconds(20);
  TypeParam h = decoded;
  EXPECT_FALSE(h.Validate());

  const qf::server::ServerHandlers& base = Socket(h).Server;
  const qf::server::socket::ReadWriteHandlers& rw = Socket(h).ReadWrite;
  EXPECT_EQ(base.Connection.Concurrency, 262144);
  EXPECT_EQ(base.Name, "Server");
  EXPECT_EQ(base.Connection.Address, "127.0.0.1:8080");
  EXPECT_EQ(rw.Base.MaxMessageSize, 4096);
  EXPECT_EQ(rw.PongTimeout, seconds(60));
  EXPECT_EQ(rw.PingTimeout, seconds(20));
  EXPECT_EQ(rw.PingPeriod, seconds(18));
  EXPECT_FALSE(rw.EnableCompression);
  // The decoded record itself is untouched.
  EXPECT_EQ(Socket(decoded).Server.Connection.Concurrency, 0);
  EXPECT_EQ(Socket(decoded).ReadWrite.PingPeriod, seconds(0));
}

}  // namespace
}  // namespace qf::gateway::rpc::settings
