#include "gateway/rpc/servlet/rpc-servlet.hpp"

#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "gateway/const.hpp"
#include "gateway/external/grpc/fake-api.hpp"
#include "gateway/external/grpc/grpc.hpp"
#include "lib/logging/entry-limit.hpp"
#include "lib/logging/log-capture.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/socket/loopback.hpp"

namespace qf::gateway::rpc::servlet {
namespace {

using namespace std::chrono_literals;
using external::grpc::testing::Api;
using server::socket::testing::ConnPair;
using server::socket::testing::Eventually;
using server::socket::testing::RunLoop;
using server::socket::testing::Settings;
using server::socket::testing::WebSocketPair;

// One member connection served by the relay over loopback, the central API
// in the test process.
struct Relay {
  asio::io_context ctx;
  Api api;
  app::config::external::GRPC cfg = api.Config();
  std::shared_ptr<external::grpc::Client> centralAPI = std::make_shared<external::grpc::Client>();
  std::shared_ptr<RPCServlets> servlet = std::make_shared<RPCServlets>(centralAPI);
  server::ServletCtxPtr sctx = server::NewServletCtx(server::NewServerCtx());
  server::socket::ServerReadWriter srw;
  std::shared_ptr<server::socket::WaitGroup> wg = std::make_shared<server::socket::WaitGroup>();
  ConnPair conns;

  Relay() { EXPECT_TRUE(centralAPI->Open(&cfg).Ok()); }
  asio::awaitable<void> Start() {
    conns = co_await WebSocketPair(true);
    srw.Settings = std::make_shared<Settings>();
    srw.ServerStopWg = wg;
    wg->Add(1);
    asio::co_spawn(ctx, srw.HandleConnection(servlet, sctx, conns.server), asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return sctx->ContainsAttribute(kSession); }));
  }
  asio::awaitable<std::string> Ask(std::string request) {
    EXPECT_FALSE(co_await conns.client->WriteMessage(server::socket::TextMessage, request));
    auto m = co_await conns.client->ReadMessage();
    EXPECT_FALSE(m.err) << m.err.Message();
    co_return m.data;
  }
};

// Every kind of answer, one request after the other on one connection;
// messages without an answer are followed by one that has one, so each
// answer is known to belong to its request.
TEST(RPCServlet, AnswersInOrderForEveryKindOfRequest) {
  Relay r;
  RunLoop(r.ctx, [](Relay& r) -> asio::awaitable<void> {
    co_await r.Start();
    struct Case {
      std::string request, answer;
    };
    const Case cases[] = {
        {R"({"jsonrpc":"2.0","method":"svc.get","params":["a","b"],"id":1})",
         R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})"},
        {R"({"jsonrpc":"2.0","method":"empty.get","id":"two"})", R"({"jsonrpc":"2.0","id":"two"})"},
        {R"({"jsonrpc":"2.0","method":"text.get","params":["  "],"id":3})", R"({"jsonrpc":"2.0","id":3})"},
        {R"({"jsonrpc":"2.0","method":"text.get","params":["{\"b\":1,\"a\":2.50}"],"id":4})",
         R"({"jsonrpc":"2.0","result":{"a":2.5,"b":1},"id":4})"},
        {R"({"jsonrpc":"2.0","method":"fail.get","id":5})",
         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"rpc error: code = PermissionDenied desc = not yours","data":null},"id":5})"},
        {R"({"jsonrpc":"2.0","method":"nodot","id":6})",
         R"({"jsonrpc":"2.0","error":{"code":-32000,"message":"method must have the form target.method: \"nodot\"","data":null},"id":6})"},
        {R"({"jsonrpc":"2.0","method":"text.get","params":["abc"],"id":7})",
         R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"","data":{"Offset":1}},"id":7})"},
        {R"({"jsonrpc":"1.0","method":"svc.get","id":8})",
         R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"","data":{"code":-32600,"message":"jsonrpc must be 2.0","data":{"jsonrpc":"1.0","method":"svc.get","id":8}}},"id":8})"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.request);
      EXPECT_EQ(co_await r.Ask(c.request), c.answer);
    }
    // Params that are an object: -32602 outside and inside.
    const std::string bad = co_await r.Ask(R"({"jsonrpc":"2.0","method":"svc.get","params":{"a":1},"id":9})");
    EXPECT_EQ(bad.rfind(R"({"jsonrpc":"2.0","error":{"code":-32602,"message":"","data":{"code":-32602,"message":")", 0), 0u) << bad;
    EXPECT_NE(bad.find(R"("data":{"a":1}}},"id":9})"), std::string::npos) << bad;

    // No answer for text that is not JSON, nor for a request without an
    // id, which still reaches the central API; the next request is served.
    const auto before = r.api.service.Calls().size();
    EXPECT_FALSE(co_await r.conns.client->WriteMessage(server::socket::TextMessage, "not json"));
    EXPECT_FALSE(co_await r.conns.client->WriteMessage(server::socket::TextMessage,
                                                       R"({"jsonrpc":"2.0","method":"quiet.call"})"));
    EXPECT_EQ(co_await r.Ask(R"({"jsonrpc":"2.0","method":"svc.get","id":10})"),
              R"({"jsonrpc":"2.0","result":{"ok":true},"id":10})");
    const auto calls = r.api.service.Calls();
    EXPECT_EQ(calls.size(), before + 2);
    if (calls.size() == before + 2) {
      EXPECT_EQ(calls[before].target, "quiet");
      // No session attributes: no metadata of ours.
      EXPECT_EQ(calls[before].metadata.count("quenfall_grpc_session_id"), 0u);
    }
    EXPECT_FALSE(r.conns.client->Close());
    EXPECT_TRUE(co_await r.wg->Wait(net::Clock::now() + 20s));
  }(r));
}

TEST(RPCServlet, TheSessionIdentityTravelsAsLowerCaseMetadata) {
  Relay r;
  r.sctx->SetAttribute(kSessionClientType, ClientType::MEMBER);
  r.sctx->SetAttribute(kSessionID, std::string("s-1"));
  r.sctx->SetAttribute(kSessionTargetID, std::string("m-7"));
  RunLoop(r.ctx, [](Relay& r) -> asio::awaitable<void> {
    co_await r.Start();
    const std::string answer = co_await r.Ask(R"({"jsonrpc":"2.0","method":"svc.get","id":1})");
    const auto calls = r.api.service.Calls();
    EXPECT_EQ(calls.size(), 1u) << answer;
    const std::multimap<std::string, std::string> md = calls.empty() ? decltype(md){} : calls.back().metadata;
    for (const auto& [key, value] : std::map<std::string, std::string>{{"quenfall_grpc_client_type", "MEMBER"},
                                                                       {"quenfall_grpc_session_id", "s-1"},
                                                                       {"quenfall_grpc_target_id", "m-7"}}) {
      const auto sent = md.find(key);
      EXPECT_TRUE(sent != md.end() && sent->second == value) << key;
    }
    EXPECT_FALSE(r.conns.client->Close());
    EXPECT_TRUE(co_await r.wg->Wait(net::Clock::now() + 20s));
  }(r));
}

// Each call starts a trace of its own: the central API sees a well-formed
// traceparent, and the error entry of a failed call names its trace id.
// With traceContext off, no traceparent is sent and the entry names none.
TEST(RPCServlet, EachCallCarriesATraceWhoseIdTheFailureEntryNames) {
  for (const bool traces : {true, false}) {
    SCOPED_TRACE(traces ? "traceContext on" : "traceContext off");
    logging::testing::LogCapture log;
    Relay r;
    r.cfg.TraceContext = traces;
    ASSERT_TRUE(r.centralAPI->Open(&r.cfg).Ok());
    RunLoop(r.ctx, [](Relay& r) -> asio::awaitable<void> {
      co_await r.Start();
      co_await r.Ask(R"({"jsonrpc":"2.0","method":"svc.get","id":1})");
      co_await r.Ask(R"({"jsonrpc":"2.0","method":"fail.get","id":2})");
      EXPECT_FALSE(r.conns.client->Close());
      EXPECT_TRUE(co_await r.wg->Wait(net::Clock::now() + 20s));
    }(r));
    const auto calls = r.api.service.Calls();
    ASSERT_EQ(calls.size(), 2u);
    std::vector<std::string> traceIDs;
    for (const auto& call : calls) {
      const auto [first, last] = call.metadata.equal_range("traceparent");
      if (!traces) {
        EXPECT_EQ(first, last);
        continue;
      }
      ASSERT_EQ(std::distance(first, last), 1);
      std::smatch m;
      const std::string header = first->second;
      ASSERT_TRUE(std::regex_match(header, m, std::regex("00-([0-9a-f]{32})-([0-9a-f]{16})-01"))) << header;
      EXPECT_NE(m[1].str(), std::string(32, '0'));
      EXPECT_NE(m[2].str(), std::string(16, '0'));
      traceIDs.push_back(m[1]);
    }
    const std::string text = log.Text();
    const std::regex failed(R"(error Client\[[^\]]*\] call "fail.get" failed: rpc error: code = PermissionDenied desc = not yours( trace_id=([0-9a-f]{32}))?\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(text, m, failed)) << text;
    if (traces) {
      ASSERT_EQ(traceIDs.size(), 2u);
      EXPECT_NE(traceIDs[0], traceIDs[1]);
      EXPECT_EQ(m[2].str(), traceIDs[1]);
    } else {
      EXPECT_FALSE(m[1].matched);
    }
    EXPECT_EQ(text.find("svc.get"), std::string::npos) << "a call that succeeded is not logged";
  }
}

// The member leaves while its request waits for the central API: the call
// completes, its answer is dropped, and the connection is torn down.
TEST(RPCServlet, DisconnectWhileACallIsInFlight) {
  Relay r;
  RunLoop(r.ctx, [](Relay& r) -> asio::awaitable<void> {
    co_await r.Start();
    EXPECT_FALSE(co_await r.conns.client->WriteMessage(server::socket::TextMessage,
                                                       R"({"jsonrpc":"2.0","method":"slow.get","params":["300"],"id":1})"));
    EXPECT_TRUE(co_await Eventually([&] { return !r.api.service.Calls().empty(); }));
    EXPECT_FALSE(r.conns.client->Close());
    EXPECT_TRUE(co_await r.wg->Wait(net::Clock::now() + 20s));
    EXPECT_EQ(r.srw.ConnectionSize(), 0);
  }(r));
}

// One connection sending bad requests as fast as it can writes a few error
// entries a second, then one line that counts those held back; the
// member's bytes in an entry are escaped and cut.
TEST(RPCServlet, AFloodOfBadRequestsWritesAFewEntriesASecond) {
  logging::testing::LogCapture log;
  Relay r;
  constexpr int kBad = 300;
  using Clock = logging::EntryLimit::Clock;
  const auto second = [] { return std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count(); };
  const auto firstSecond = second();
  RunLoop(r.ctx, [](Relay& r) -> asio::awaitable<void> {
    co_await r.Start();
    // No id: nothing is answered, every one is logged. The method holds an
    // escaped line break and U+2028, and a few kilobytes.
    const std::string bad = R"({"jsonrpc":"1.0","method":"x\n2024-05-01T10:00:00\tERROR\tforged\u2028)" +
                            std::string(3000, 'm') + R"("})";
    for (int i = 0; i < kBad; ++i) {
      EXPECT_FALSE(co_await r.conns.client->WriteMessage(server::socket::TextMessage, bad));
    }
    EXPECT_EQ(co_await r.Ask(R"({"jsonrpc":"2.0","method":"svc.get","id":1})"),
              R"({"jsonrpc":"2.0","result":{"ok":true},"id":1})");
    EXPECT_FALSE(r.conns.client->Close());
    EXPECT_TRUE(co_await r.wg->Wait(net::Clock::now() + 20s));
  }(r));
  const auto seconds = second() - firstSecond + 1;

  std::istringstream lines(log.Text());
  const std::regex heldBack(R"(error Client\[[^\]]*\] (\d+) more error entries held back)");
  int written = 0, counted = 0;
  for (std::string line; std::getline(lines, line);) {
    SCOPED_TRACE(line);
    std::smatch m;
    if (std::regex_match(line, m, heldBack)) {
      counted += std::stoi(m[1]);
    } else if (line.rfind("error Code[-32600] Message[jsonrpc must be 2.0] Data[", 0) == 0) {
      ++written;
      EXPECT_NE(line.find(R"({"jsonrpc":"1.0","method":"x\n2024-05-01T10:00:00\tERROR\tforged\u2028mmm)"), std::string::npos);
      EXPECT_NE(line.find("... (3"), std::string::npos);
      EXPECT_LT(line.size(), 400u);
    } else {
      EXPECT_EQ(line.rfind("info ", 0), 0u);
    }
  }
  EXPECT_EQ(written + counted, kBad);
  EXPECT_GE(written, 1);
  EXPECT_LE(written, logging::EntryLimit::kPerSecond * seconds);
}

}  // namespace
}  // namespace qf::gateway::rpc::servlet
