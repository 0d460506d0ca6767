#include "admin/admin.hpp"

#include <algorithm>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>

#include "lib/logging/logging.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::app::admin {

namespace web = server::socket::web;
using gateway::external::grpc::ChannelState;

constexpr const char* kNoPushSource = "redis subscriber not connected";

Verdict Readiness(const Probes& probes, bool shuttingDown) {
  if (shuttingDown) return {false, "shutting down"};
  if (!probes.membersListening || !probes.membersListening()) return {false, "member listener not open"};
  const auto sub = probes.subscriber ? probes.subscriber() : std::nullopt;
  // No source runs: told as the push source operators know, Redis, tells
  // that it is not connected.
  if (!sub) return {false, kNoPushSource};
  if (!sub->connected) return {false, sub->reason.empty() ? kNoPushSource : sub->reason};
  if (sub->channels == 0) return {false, "push channel not subscribed"};
  const ChannelState api = probes.centralAPI ? probes.centralAPI() : ChannelState::NotConfigured;
  if (api == ChannelState::NotConfigured) return {false, "central API not configured"};
  if (api == ChannelState::TransientFailure || api == ChannelState::Shutdown) {
    return {false, "central API channel " + std::string(gateway::external::grpc::ChannelStateName(api))};
  }
  return {true, "ready"};
}

namespace {

// Operators' requests are few and small, and a probe's request arrives whole
// at once: connections that hold a request back are closed after a short
// while, and at the limit the one that has waited longest for its request
// makes room for a new one, so that connections held open on the port
// cannot keep the probes out.
constexpr int kAdminConnections = 256;
constexpr auto kAdminTimeout = std::chrono::seconds(10);
constexpr auto kAdminRequestTimeout = std::chrono::seconds(2);

// With no-store a cache on the way cannot answer a later probe with an old state.
void plain(web::RequestCtx& r, int status, std::string_view body) {
  r.Error(status, std::string(body) + "\n");
  r.SetHeader("Cache-Control", "no-store");
}

}  // namespace

AdminServer::AdminServer(Probes probes, web::Loops& loops) : probes_(std::move(probes)) {
  web::HttpServerSettings s;
  s.handler = [this](web::RequestCtx& r) { return handle(r); };
  s.name = "quenfall-gateway";
  s.concurrency = kAdminConnections;
  s.readTimeout = kAdminTimeout;
  s.writeTimeout = kAdminTimeout;
  s.requestTimeout = kAdminRequestTimeout;
  // Few connections, and small: no queue for handshake places, where a
  // probe would wait behind the stalled.
  s.handshakesPerLoop = 0;
  http_ = std::make_unique<web::HttpServer>(std::move(s), loops);
}

AdminServer::~AdminServer() = default;

Result<std::unique_ptr<AdminServer>> AdminServer::Start(std::string_view address, web::Loops& loops, Probes probes) {
  std::unique_ptr<AdminServer> a(new AdminServer(std::move(probes), loops));
  auto listener = server::Listen("tcp", address, loops.Next().get_executor());
  if (!listener) return Errorf("Admin: cannot listen on {}: {}", util::encoding::Quote(address), listener.error());
  a->listener_ = std::move(*listener);
  a->addr_ = a->listener_->Addr();
  // Counted before the spawn, so that a Close right after Start waits for the loop instead of
  // finding nothing to wait for.
  a->serving_->Add(1);
  // The lambda takes parameters, not captures: parameters are kept in the coroutine's frame, while
  // captures would die with the temporary closure.
  asio::co_spawn(
      a->listener_->get_executor(),
      [](web::HttpServer& http, server::StreamListener& l,
         std::shared_ptr<server::socket::WaitGroup> serving) -> asio::awaitable<void> {
        // A destructor makes the call, so the count also drops when Serve throws.
        struct done {
          std::shared_ptr<server::socket::WaitGroup>& wg;
          ~done() { wg->Done(); }
        } onExit{serving};
        if (Error err = co_await http.Serve(l)) logging::Logger().Errorf("Admin: accepting failed: {}", err);
      }(*a->http_, *a->listener_, a->serving_),
      asio::detached);
  return a;
}

void AdminServer::StartFailed(const Error& err) {
  // The prefix keeps the line from being empty even when the error has no text; an empty line
  // means healthy.
  std::string line = "start failed: " + err.Message();
  std::replace_if(line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  std::lock_guard lk(mu_);
  startFailure_ = std::move(line);
}

// Returns a copy, which the caller can use after the lock is released.
std::string AdminServer::unhealthy() {
  std::lock_guard lk(mu_);
  return startFailure_;
}

asio::awaitable<void> AdminServer::Close() {
  auto home = co_await asio::this_coro::executor;
  co_await asio::dispatch(asio::bind_executor(listener_->get_executor(), asio::use_awaitable));
  if (Error err = listener_->Close()) logging::Logger().Warnf("Admin: closing the listener failed: {}", err);
  co_await asio::dispatch(asio::bind_executor(home, asio::use_awaitable));
  co_await serving_->Wait();
}

asio::awaitable<void> AdminServer::handle(web::RequestCtx& r) {
  const std::string& path = r.Path();
  // The path is checked before the method: a POST to an unknown path gets 404, a POST to /metrics
  // gets 405.
  if (path != "/metrics" && path != "/healthz" && path != "/readyz") {
    plain(r, 404, "not found");
    co_return;
  }
  if (!r.IsGet()) {
    plain(r, 405, "method not allowed");
    r.SetHeader("Allow", "GET");
    co_return;
  }
  if (path == "/healthz") {
    const std::string failure = unhealthy();
    plain(r, failure.empty() ? 200 : 503, failure.empty() ? "ok" : failure);
    co_return;
  }
  const Verdict v = Readiness(probes_, shuttingDown_.load());
  if (path == "/readyz") {
    plain(r, v.ready ? 200 : 503, v.reason);
    co_return;
  }
  // A scrape gets 200 even when the gateway is not ready; the verdict shows as a gauge of 0.
  r.SetStatus(200);
  r.SetHeader("Content-Type", kMetricsContentType);
  r.SetHeader("Cache-Control", "no-store");
  r.Response().body() = Scrape(probes_, v.ready);
}

}  // namespace qf::app::admin
