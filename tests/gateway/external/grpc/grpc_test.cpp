#include "gateway/external/grpc/grpc.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/steady_timer.hpp>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "api/server_grpc/server_grpc.grpc.pb.h"
#include "lib/logging/log-capture.hpp"
#include "lib/logging/logging.hpp"
#include "gateway/external/grpc/fake-api.hpp"
#include "lib/net/run.hpp"

namespace qf::gateway::external::grpc {
namespace {

using namespace std::chrono_literals;
using qf::testing::Await;
using testing::Api;

TEST(CentralApi, NotInitializedAndNamesWithoutAFullStopNeverReachTheServer) {
  Client client;
  asio::io_context ctx;
  ASSERT_TRUE(client.Open(nullptr).Ok());
  auto r = Await(ctx, client.Exec({}, {}, "svc.m", {}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == ErrNotInitialized);
  EXPECT_EQ(r.error().Message(), "GRPC Client is not initialized");

  Api api;
  const auto cfg = api.Config();
  ASSERT_TRUE(client.Open(&cfg).Ok());
  for (const std::string name : {"", "nodot"}) {
    auto bad = Await(ctx, client.Exec({}, {}, name, {}));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().Message(), "method must have the form target.method: \"" + name + "\"");
  }
  EXPECT_TRUE(api.service.Calls().empty());
}

// Protobuf would send such strings with an error line on standard error,
// one a call, and the central API's decoder refuse them: they are refused
// here, with the status it gives. A third piece of the name is not sent.
TEST(CentralApi, TextThatIsNotUTF8IsRefusedBeforeItIsSent) {
  Client client;
  Api api;
  const auto cfg = api.Config();
  ASSERT_TRUE(client.Open(&cfg).Ok());
  asio::io_context ctx;
  struct Case {
    std::string name;
    std::vector<std::string> params;
  };
  const Case cases[] = {
      {"svc.m", {"fine", "\xed\xb0\x80"}},  // a surrogate's bytes
      {"svc.m", {"\xff"}},
      {"\xc3.m", {}},
      {"svc.\xe2\x82", {"fine"}},
  };
  ::testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    auto r = Await(ctx, client.Exec({}, {}, c.name, c.params));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == ErrNotUTF8);
    EXPECT_EQ(r.error().Message(),
              "rpc error: code = Internal desc = grpc: error while marshaling: string field contains invalid UTF-8");
  }
  EXPECT_TRUE(api.service.Calls().empty());
  auto sent = Await(ctx, client.Exec({}, {}, "svc.m.\xff", {"Jos\xc3\xa9"}));
  EXPECT_TRUE(sent) << sent.error().Message();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(api.service.Calls().size(), 1u);
  EXPECT_EQ(api.service.Calls()[0].params, std::vector<std::string>{"Jos\xc3\xa9"});
}

TEST(CentralApi, MethodSplitParamsAndLowerCaseMetadata) {
  Client client;
  Api api;
  const auto cfg = api.Config();
  ASSERT_TRUE(client.Open(&cfg).Ok());
  asio::io_context ctx;
  struct Case {
    std::string name, target, method;
    std::vector<std::string> params;
    std::string result;
  };
  const Case cases[] = {
      {"svc.m", "svc", "m", {}, R"({"ok":true})"},
      {"a.b.c", "a", "b", {"", "x", ""}, R"({"ok":true})"},
      {"empty.result", "empty", "result", {"p"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Await(ctx, client.Exec({}, {{"SessionID", "s-1"}, {"SessionClientType", "web"}}, c.name, c.params));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.result);
    const auto seen = api.service.Calls().back();
    EXPECT_EQ(seen.target, c.target);
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.params, c.params);
    EXPECT_EQ(seen.metadata.count("sessionid"), 1u);
    EXPECT_EQ(seen.metadata.find("sessionclienttype")->second, "web");
  }
}

// A member id is whatever the token issuer wrote: every byte that gRPC
// would refuse in a header reaches the central API percent-encoded, and
// the call goes through instead of ending the process.
TEST(CentralApi, MetadataValuesOutsidePrintableASCIIArePercentEncoded) {
  Client client;
  const std::pair<std::string, std::string> values[] = {
      {"member-7 A~z", "member-7 A~z"},
      {"Jos\xc3\xa9", "Jos%C3%A9"},
      {"a\nb\tc", "a%0Ab%09c"},
      {std::string("nul\0", 4), "nul%00"},
      {"\x7f\xff", "%7F%FF"},
      {"100%", "100%25"},
      {"", ""},
  };
  Api api;
  const auto cfg = api.Config();
  ASSERT_TRUE(client.Open(&cfg).Ok());
  asio::io_context ctx;
  for (const auto& [value, sent] : values) {
    SCOPED_TRACE(sent);
    EXPECT_EQ(MetadataValue(value), sent);
    auto r = Await(ctx, client.Exec({}, {{"QUENFALL_GRPC_TARGET_ID", value}}, "svc.m", {}));
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(api.service.Calls().back().metadata.find("quenfall_grpc_target_id")->second, sent);
  }
}

TEST(CentralApi, ErrorsCarryTheStatusName) {
  Client client;
  asio::io_context ctx;
  {
    Api api;
    const auto cfg = api.Config();
    ASSERT_TRUE(client.Open(&cfg).Ok());
    auto r = Await(ctx, client.Exec({}, {}, "fail.x", {}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "rpc error: code = PermissionDenied desc = not yours");
  }
  // Nothing listens there any more.
  Api gone;
  const auto cfg = gone.Config();
  gone.server->Shutdown();
  gone.server->Wait();
  ASSERT_TRUE(client.Open(&cfg).Ok());
  auto r = Await(ctx, client.Exec({}, {}, "svc.m", {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("rpc error: code = Unavailable desc = ", 0), 0u) << r.error().Message();
}

// A central API that goes away and comes back, seen by the client: the
// first call that fails for it is a warn entry, the later failures are
// not, and the first call that succeeds again is an info entry.
TEST(CentralApi, AnOutageIsToldWhenItBeginsAndWhenItEnds) {
  Client client;
  asio::io_context ctx;
  auto api = std::make_unique<Api>();
  const int port = api->port;
  const auto cfg = api->Config();
  logging::testing::LogCapture log;
  ASSERT_TRUE(client.Open(&cfg).Ok());
  ASSERT_TRUE(Await(ctx, client.Exec({}, {}, "svc.m", {})));
  api.reset();
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(Await(ctx, client.Exec({}, {}, "svc.m", {})));
  api = std::make_unique<Api>(port);
  ASSERT_EQ(api->port, port);
  // The channel retries after its back-off; until then calls still fail.
  int failed = 3;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!Await(ctx, client.Exec({}, {}, "svc.m", {}))) {
    ++failed;
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the central API did not come back";
    std::this_thread::sleep_for(50ms);
  }
  const std::string text = log.Text();
  const std::string warn = "warning GRPC: central API unavailable: rpc error: code = Unavailable desc = ";
  EXPECT_EQ(text.find(warn), text.rfind(warn)) << text;
  ASSERT_NE(text.find(warn), std::string::npos) << text;
  EXPECT_NE(text.find("; calls fail until it is back\n"), std::string::npos) << text;
  EXPECT_NE(text.find("info GRPC: central API available again; " + std::to_string(failed) + " call(s) failed meanwhile\n"),
            std::string::npos)
      << text;
}

// Calls from many tasks: one in flight at a time by default, at most N with
// maxConcurrentCalls N; a call past callTimeout fails with DeadlineExceeded.
TEST(CentralApi, CallsInFlightAreBoundedAndTimeLimited) {
  Client client;
  for (const int maxCalls : {0, 3}) {
    SCOPED_TRACE(maxCalls);
    Api api;
    const auto cfg = api.Config(maxCalls);
    ASSERT_TRUE(client.Open(&cfg).Ok());
    asio::io_context ctx;
    std::atomic<int> ok{0};
    for (int i = 0; i < 6; ++i) {
      asio::co_spawn(ctx, [](std::atomic<int>& ok, const Client& client) -> asio::awaitable<void> {
        std::vector<std::string> params{"50"};
        auto r = co_await client.Exec({}, Metadata{}, "slow.call", std::move(params));
        if (r) ++ok;
      }(ok, client), asio::detached);
    }
    ctx.run();
    EXPECT_EQ(ok, 6);
    EXPECT_EQ(api.service.MostInFlight(), maxCalls == 0 ? 1 : maxCalls);
  }
  Api api;
  const auto cfg = api.Config(0, 50ms);
  ASSERT_TRUE(client.Open(&cfg).Ok());
  asio::io_context ctx;
  auto r = Await(ctx, client.Exec({}, {}, "slow.call", {"1000"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("rpc error: code = DeadlineExceeded desc = ", 0), 0u) << r.error().Message();
}

// With one slot, member A's first call held at the central API and four
// more of A's waiting, each from a session of its own, member B's one call
// goes next, not after all of A's; a waiting call whose session ended is
// not sent, and its slot goes on to the next.
TEST(CentralApi, WaitingCallsTakeTurnsByMemberAndEndedSessionsAreNotSent) {
  Client client;
  Api api;
  const auto cfg = api.Config(1);
  ASSERT_TRUE(client.Open(&cfg).Ok());
  asio::io_context ctx;
  std::atomic<bool> a4Ended{false};
  std::vector<std::string> failed;
  auto call = [&](std::string member, std::string name, std::function<bool()> ended = {}) {
    asio::co_spawn(ctx, [](const Client& client, Caller who, std::string name,
                           std::vector<std::string>& failed) -> asio::awaitable<void> {
      auto r = co_await client.Exec(std::move(who), {}, name, {});
      if (!r) failed.push_back(name + ": " + r.error().Message());
    }(client, Caller(std::move(member), std::move(ended)), std::move(name), failed), asio::detached);
  };
  for (const char* name : {"hold.a1", "hold.a2", "hold.a3"}) call("a", name);
  call("a", "hold.a4", [&] { return a4Ended.load(); });
  call("a", "hold.a5");
  call("b", "hold.b1");
  // Every call has asked for its turn once the spawned tasks have run to
  // their first wait; a1 is still held by the central API.
  ctx.poll();
  a4Ended = true;
  api.service.Release();
  ctx.run();
  std::vector<std::string> order;
  for (const auto& seen : api.service.Calls()) order.push_back(seen.method);
  EXPECT_EQ(order, (std::vector<std::string>{"a1", "b1", "a2", "a3", "a5"}));
  EXPECT_EQ(failed, (std::vector<std::string>{"hold.a4: " + ErrSessionEnded.Message()}));
  EXPECT_EQ(api.service.MostInFlight(), 1);
}

}  // namespace
}  // namespace qf::gateway::external::grpc
