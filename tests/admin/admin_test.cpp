/*
 * Tests what the gateway tells its operators: the readiness verdict, the Prometheus text and the
 * small HTTP listener that serves both. Fake holds the answers and turns them into a Probes value,
 * which the tests hand to Readiness, Scrape or AdminServer::Start; a test changes a field and asks
 * again. One test uses ProcessProbes over a real PushSubscriber instead, and follows the verdict
 * through its start, the loss of its source and its stop. Running adds real sockets, with the
 * server and the test's client on separate loops.
 */
#include "admin/admin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>

#include "gateway/metrics/metrics.hpp"
#include "gateway/subscribe/fake-source.hpp"
#include "lib/metrics/metrics.hpp"
#include "push/push-subscriber.hpp"
#include "lib/server/socket/loopback.hpp"
#include "lib/server/socket/web/client.hpp"
#include "version/version.hpp"

namespace qf::app::admin {
namespace {

using gateway::external::grpc::ChannelState;
using server::socket::testing::RunLoop;
using server::socket::web::testing::Client;
using server::socket::web::testing::Reply;
using Status = gateway::subscribe::Status;

// Probes whose answers a test sets.
struct Fake {
  // The flags are atomic because the listener's probes run on the loops' threads while a test
  // changes them from its own.
  std::atomic<bool> listening{true};
  std::atomic<bool> subscriberRunning{true};
  std::atomic<bool> connected{true};
  std::atomic<std::size_t> channels{1};
  std::string reason;  // the source's, while not connected; set before probing
  std::atomic<ChannelState> api{ChannelState::Ready};

  // The closures point to this Fake and read it on each call, so a changed field shows in the next
  // probe. The Fake must outlive the Probes value and its copies.
  Probes probes() {
    Probes p;
    p.membersListening = [this] { return listening.load(); };
    p.subscriber = [this]() -> std::optional<Status> {
      if (!subscriberRunning) return std::nullopt;
      return Status{connected.load(), channels.load(), reason};
    };
    p.centralAPI = [this] { return api.load(); };
    return p;
  }
};

// Each case breaks at most one condition, apart from the last, where a shutdown and a lost Redis
// meet and the shutdown must win.
TEST(Readiness, EveryConditionCounts) {
  struct Case {
    const char* name;
    void (*set)(Fake&);
    bool shuttingDown;
    const char* reason;
  };
  const Case cases[] = {
      {"all well", [](Fake&) {}, false, "ready"},
      {"idle central API channel", [](Fake& f) { f.api = ChannelState::Idle; }, false, "ready"},
      {"connecting central API channel", [](Fake& f) { f.api = ChannelState::Connecting; }, false, "ready"},
      {"shutdown begun", [](Fake&) {}, true, "shutting down"},
      {"members not listening", [](Fake& f) { f.listening = false; }, false, "member listener not open"},
      {"no subscriber", [](Fake& f) { f.subscriberRunning = false; }, false, "redis subscriber not connected"},
      {"redis down", [](Fake& f) { f.connected = false; }, false, "redis subscriber not connected"},
      {"another source tells why", [](Fake& f) { f.connected = false; f.reason = "no sentinel answers"; }, false,
       "no sentinel answers"},
      {"nothing subscribed", [](Fake& f) { f.channels = 0; }, false, "push channel not subscribed"},
      {"central API failing", [](Fake& f) { f.api = ChannelState::TransientFailure; }, false,
       "central API channel TRANSIENT_FAILURE"},
      {"central API channel shut", [](Fake& f) { f.api = ChannelState::Shutdown; }, false,
       "central API channel SHUTDOWN"},
      {"no central API", [](Fake& f) { f.api = ChannelState::NotConfigured; }, false, "central API not configured"},
      // Shutdown is reported first, whatever else is wrong.
      {"shutdown with redis down", [](Fake& f) { f.connected = false; }, true, "shutting down"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake f;
    c.set(f);
    const Verdict v = Readiness(f.probes(), c.shuttingDown);
    // The reason doubles as the expected verdict: only the text "ready" goes with ready, so an
    // idle or connecting API channel must pass and one in TRANSIENT_FAILURE must not.
    EXPECT_EQ(v.ready, std::string(c.reason) == "ready");
    EXPECT_EQ(v.reason, c.reason);
  }
}

// Makes the fake source on the executor it is given and also leaves it in `made`, so that the test
// can change its status later. `made` must live until the coroutine ends.
asio::awaitable<std::shared_ptr<gateway::subscribe::Source>> fakeOn(
    std::shared_ptr<gateway::subscribe::testing::FakeSource>& made, asio::any_io_executor ex) {
  made = std::make_shared<gateway::subscribe::testing::FakeSource>(std::move(ex));
  co_return made;
}

// The process's probes over a push subscriber whose source is no Redis
// one: readiness follows that source's status and tells its reason.
TEST(Readiness, FollowsThePushSource) {
  auto push = std::make_shared<push::PushSubscriber>();
  auto probes = ProcessProbes([] { return true; }, std::make_shared<gateway::external::grpc::Client>(), push);
  EXPECT_EQ(Readiness(probes, false).reason, "redis subscriber not connected");  // nothing runs yet
  std::shared_ptr<gateway::subscribe::testing::FakeSource> source;
  asio::io_context ctx;
  // The state is passed as arguments because a coroutine's parameters are kept in its frame, while
  // captures would live in the lambda object.
  RunLoop(ctx, [](push::PushSubscriber& push, Probes& probes,
                  std::shared_ptr<gateway::subscribe::testing::FakeSource>& source) -> asio::awaitable<void> {
    push::PushSubscriber::OpenSource open = [&source](asio::any_io_executor ex) { return fakeOn(source, std::move(ex)); };
    EXPECT_FALSE(co_await push.Start(std::move(open)));
    EXPECT_EQ(Readiness(probes, false).reason, "push channel not subscribed");
    auto q = co_await push.Running()->Subscribe("/webapp");
    EXPECT_TRUE(q);
    // Past the push source: the central API client here is not configured.
    EXPECT_EQ(Readiness(probes, false).reason, "central API not configured");
    // The central API is still not configured, yet the source's own reason is reported: the push
    // source is checked before the API.
    source->Connected = false;
    EXPECT_EQ(Readiness(probes, false).reason, source->Reason);
    source.reset();  // the source goes with the subscriber's loop
    co_await push.Stop();
  }(*push, probes, source));
  EXPECT_EQ(Readiness(probes, false).reason, "redis subscriber not connected");
}

// Matches a whole line, inside the text or at its start, so "quenfall_gateway_sessions_open 4" is
// not found in a line that ends in 40. The line must end in a newline, even when it is the last
// one.
bool hasLine(const std::string& text, const std::string& line) {
  return text.find("\n" + line + "\n") != std::string::npos || text.rfind(line + "\n", 0) == 0;
}

TEST(Scrape, SumsTheCellsIntoPrometheusText) {
  Fake f;
  f.api = ChannelState::TransientFailure;
  // These calls change totals kept for the whole process, and nothing here resets them. The exact
  // figures below hold only while no earlier test in the same process has moved the same series.
  gateway::metrics::Add(gateway::metrics::Counter::PushDroppedNoSession, 3);
  gateway::metrics::Add(gateway::metrics::Counter::RpcOk, 2);
  // 14 is the gRPC status UNAVAILABLE, which appears below as code="Unavailable" with the outcome
  // api_error.
  gateway::metrics::RpcStatus(14);
  metrics::CloseSent(1001);
  metrics::Move(metrics::Gauge::SessionsOpen, 4);
  // 3 ms is 0.003 s, above the 0.0025 bucket and within the 0.005 one. Buckets are cumulative, so
  // le="0.0025" stays 0 while le="0.005" and le="+Inf" both count 1.
  gateway::metrics::Observe(gateway::metrics::Histogram::CallLockWait, std::chrono::milliseconds(3));
  const std::string text = Scrape(f.probes(), false);
  for (const char* line : {
           "# TYPE quenfall_gateway_sessions_open gauge",
           "quenfall_gateway_sessions_open 4",
           "quenfall_gateway_ready 0",
           "quenfall_gateway_push_deliveries_dropped_total{reason=\"no_session\"} 3",
           "quenfall_gateway_push_deliveries_dropped_total{reason=\"connection_ended\"} 0",
           "quenfall_gateway_rpc_calls_total{outcome=\"ok\"} 2",
           "quenfall_gateway_rpc_calls_total{code=\"Unavailable\",outcome=\"api_error\"} 1",
           "quenfall_gateway_close_frames_sent_total{code=\"1001\"} 1",
           "# TYPE quenfall_gateway_rpc_call_lock_wait_seconds histogram",
           "quenfall_gateway_rpc_call_lock_wait_seconds_bucket{le=\"0.0025\"} 0",
           "quenfall_gateway_rpc_call_lock_wait_seconds_bucket{le=\"0.005\"} 1",
           "quenfall_gateway_rpc_call_lock_wait_seconds_bucket{le=\"+Inf\"} 1",
           "quenfall_gateway_rpc_call_lock_wait_seconds_count 1",
           "quenfall_gateway_redis_subscriber_connected 1",
           "quenfall_gateway_central_api_channel_state{state=\"TRANSIENT_FAILURE\"} 1",
           "quenfall_gateway_central_api_channel_state{state=\"READY\"} 0",
       }) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
  // Codes that never occurred have no series.
  EXPECT_EQ(text.find("close_frames_sent_total{code=\"1000\"}"), std::string::npos);
}

TEST(Scrape, BuildInfoAndTheProcessFigures) {
  Fake f;
  const std::string text = Scrape(f.probes(), true);
  const std::string commit = version::Commit().empty() ? "unknown" : std::string(version::Commit());
  const std::string lines[] = {
      "# TYPE quenfall_gateway_build_info gauge",
      "quenfall_gateway_build_info{version=\"" + std::string(version::Version()) + "\",commit=\"" + commit + "\"} 1",
      "# TYPE process_cpu_seconds_total counter",
      "# TYPE process_open_fds gauge",
      "# TYPE process_max_fds gauge",
      "# TYPE process_virtual_memory_bytes gauge",
      "# TYPE process_resident_memory_bytes gauge",
      "# TYPE process_start_time_seconds gauge",
  };
  for (const auto& line : lines) {
    EXPECT_TRUE(hasLine(text, line)) << line << "\n" << text;
  }
  // Read at scrape time: a descriptor opened in between shows.
  auto openFds = [](const std::string& t) {
    // The search text has 18 characters: a newline, the 16 of process_open_fds and a space, so the
    // number begins at `at` + 18. The leading newline keeps the "# TYPE process_open_fds gauge"
    // line from matching. A missing series gives -1, which fails the check for a positive figure.
    const auto at = t.find("\nprocess_open_fds ");
    return at == std::string::npos ? -1.0 : std::stod(t.substr(at + 18));
  };
  const double before = openFds(text);
  const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Scraped while `fd` is still open; a difference of exactly one also needs nothing else in the
  // process to open or close a descriptor in between.
  const double after = openFds(Scrape(f.probes(), true));
  ::close(fd);
  EXPECT_GT(before, 0);
  EXPECT_EQ(after, before + 1);
}

// The listener over real sockets, on loops of its own.
struct Running {
  asio::io_context ctx;
  server::socket::web::Loops loops{2};
  Fake fake;
  // Declared last and so destroyed first, before the Fake that its probes point to and the loops
  // it was started on.
  std::unique_ptr<AdminServer> admin;

  // Dials a new connection for each request. `extra` holds whole header lines, each with its own
  // CRLF, because the blank line that ends the head follows directly. The strings are taken by
  // value, so they live in the coroutine's frame across the awaits.
  asio::awaitable<Reply> Get(std::string target, std::string method = "GET", std::string extra = "") {
    auto c = co_await Client::Dial(admin->Addr());
    co_return co_await c->Send(method + " " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
  }
};

TEST(AdminServer, AnswersHealthReadinessAndMetrics) {
  Running r;
  auto started = AdminServer::Start("127.0.0.1:0", r.loops, r.fake.probes());
  ASSERT_TRUE(started) << started.error().Message();
  r.admin = std::move(*started);
  RunLoop(r.ctx, [](Running& r) -> asio::awaitable<void> {
    Reply health = co_await r.Get("/healthz");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.res.body(), "ok\n");

    Reply ready = co_await r.Get("/readyz");
    EXPECT_EQ(ready.status, 200);
    EXPECT_EQ(ready.res.body(), "ready\n");
    r.fake.connected = false;
    Reply down = co_await r.Get("/readyz");
    EXPECT_EQ(down.status, 503);
    EXPECT_EQ(down.res.body(), "redis subscriber not connected\n");
    r.fake.connected = true;

    Reply m = co_await r.Get("/metrics");
    EXPECT_EQ(m.status, 200);
    EXPECT_EQ(m.res[boost::beast::http::field::content_type], kMetricsContentType);
    EXPECT_NE(m.res.body().find("\nquenfall_gateway_ready 1\n"), std::string::npos) << m.res.body();

    // Never a WebSocket endpoint; only GET; only its three paths.
    Reply up = co_await r.Get("/metrics", "GET",
                              "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n");
    EXPECT_EQ(up.status, 200);
    // No upgraded connection came back: the request was answered as a plain GET in spite of its
    // upgrade headers.
    EXPECT_FALSE(up.conn);
    Reply post = co_await r.Get("/readyz", "POST", "Content-Length: 0\r\n");
    EXPECT_EQ(post.status, 405);
    Reply other = co_await r.Get("/webapp");
    EXPECT_EQ(other.status, 404);

    // From the start of a shutdown on: not ready, still healthy.
    r.admin->BeginShutdown();
    Reply stopping = co_await r.Get("/readyz");
    EXPECT_EQ(stopping.status, 503);
    EXPECT_EQ(stopping.res.body(), "shutting down\n");
    EXPECT_EQ((co_await r.Get("/healthz")).status, 200);

    // A failed start is unhealthy for good, its error on one line.
    r.admin->StartFailed(Error::New("listen tcp 127.0.0.1:1: bind:\naddress already in use"));
    Reply failed = co_await r.Get("/healthz");
    EXPECT_EQ(failed.status, 503);
    EXPECT_EQ(failed.res.body(), "start failed: listen tcp 127.0.0.1:1: bind: address already in use\n");
    co_await r.admin->Close();
  }(r));
}

TEST(AdminServer, AnAddressInUseIsAClearError) {
  Running r;
  auto first = AdminServer::Start("127.0.0.1:0", r.loops, r.fake.probes());
  ASSERT_TRUE(first);
  // Uses the address the first listener really got, port included, so the second bind is certain
  // to collide.
  auto second = AdminServer::Start((*first)->Addr(), r.loops, r.fake.probes());
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().Message().find("Admin: cannot listen on \"" + (*first)->Addr() + "\""), std::string::npos)
      << second.error().Message();
  RunLoop(r.ctx, [](AdminServer& a) -> asio::awaitable<void> { co_await a.Close(); }(**first));
}

}  // namespace
}  // namespace qf::app::admin
