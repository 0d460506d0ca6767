#pragma once
// A central API inside the test process, on an ephemeral loopback port.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "api/server_grpc/server_grpc.grpc.pb.h"
#include "config/external/external.hpp"
#include "lib/logging/logging.hpp"

namespace qf::gateway::external::grpc::testing {

using namespace std::chrono_literals;

// Records what it was sent and answers {"ok":true}, except: "slow.*" after
// its first parameter in milliseconds, "hold.*" once Release was called (or
// after 10 s), "fail.*" with an error status, "text.*" with its first
// parameter as the result text, "empty.*" with none.
class FakeApi final : public QuenfallApiServer::Service {
 public:
  struct Seen {
    std::string target, method;
    std::vector<std::string> params;
    std::multimap<std::string, std::string> metadata;
  };

  ::grpc::Status exec(::grpc::ServerContext* ctx, const ServerInput* in, ServerOutput* out) override {
    const int now = ++inFlight_;
    for (int seen = mostInFlight_.load(); now > seen && !mostInFlight_.compare_exchange_weak(seen, now);) {
    }
    Seen s{in->target(), in->method(), {in->params().begin(), in->params().end()}, {}};
    for (const auto& [k, v] : ctx->client_metadata()) s.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    {
      std::lock_guard lk(mu_);
      seen_.push_back(s);
    }
    ::grpc::Status status = ::grpc::Status::OK;
    if (in->target() == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(in->params(0))));
    if (in->target() == "hold") {
      std::unique_lock lk(mu_);
      released_.wait_for(lk, 10s, [this] { return release_; });
    }
    if (in->target() == "fail") status = ::grpc::Status(::grpc::StatusCode::PERMISSION_DENIED, "not yours");
    if (in->target() == "text") {
      out->set_result(in->params(0));
    } else if (in->target() != "empty") {
      out->set_result(R"({"ok":true})");
    }
    --inFlight_;
    return status;
  }

  std::vector<Seen> Calls() {
    std::lock_guard lk(mu_);
    return seen_;
  }
  int MostInFlight() const { return mostInFlight_; }
  void Release() {
    {
      std::lock_guard lk(mu_);
      release_ = true;
    }
    released_.notify_all();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  std::condition_variable released_;
  bool release_ = false;
  std::atomic<int> inFlight_{0}, mostInFlight_{0};
};

// Client::Open logs; the entries are not looked at here.
inline const bool loggerSet = [] {
  logging::SetLogger(std::make_unique<logging::Log>(std::make_shared<spdlog::logger>("test", std::make_shared<spdlog::sinks::null_sink_mt>())));
  return true;
}();

struct Api {
  FakeApi service;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
  // On `at`, or on a port of the system's choice.
  explicit Api(int at = 0) {
    ::grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(at), ::grpc::InsecureServerCredentials(), &port);
    b.RegisterService(&service);
    server = b.BuildAndStart();
  }
  ~Api() { server->Shutdown(); }
  app::config::external::GRPC Config(std::int64_t maxCalls = 0, std::chrono::nanoseconds timeout = 0ns) const {
    return {"tcp", "127.0.0.1:" + std::to_string(port), maxCalls, timeout};
  }
};

}  // namespace qf::gateway::external::grpc::testing
