// The JSON-RPC relay's own costs: decoding a typical request and encoding
// its response with a 1 KiB result, and round trips to a central API.
//
//   build/release/bench/bench_rpc
//   QF_CENTRAL_API=127.0.0.1:50051 build/release/bench/bench_rpc   (with build/release/tools/demo-api running)
//
// The round-trip benchmarks run only when QF_CENTRAL_API names a central API.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "bench/loadgen/histogram.hpp"
#include "config/external/external.hpp"
#include "gateway/external/grpc/grpc.hpp"
#include "lib/logging/logging.hpp"
#include "lib/rpc/protocol/json/server-codec.hpp"

namespace {

namespace asio = qf::asio;
namespace grpcx = qf::gateway::external::grpc;

// A result of about 1 KiB, as the central API would send it.
std::string result1k() {
  std::string s = R"({"items":[)";
  for (int i = 0; s.size() < 1000; ++i) {
    if (i) s += ",";
    s += R"({"id":)" + std::to_string(1000 + i) + R"(,"name":"member )" + std::to_string(i) +
         R"(","score":)" + std::to_string(i * 1.25) + R"(,"active":true})";
  }
  return s + "]}";
}

void BM_DecodeAndEncode(benchmark::State& state) {
  const std::string request =
      R"({"jsonrpc":"2.0","method":"member.getProfile","params":["m-1042","summary","en"],"id":17})";
  const std::string result = result1k();
  qf::rpc::protocol::json::ServerCodec codec;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = codec.NewRequest(request);
    auto params = (*r)->Params();
    benchmark::DoNotOptimize(params);
    auto out = (*r)->NewResponseWithString(result, {});
    if (!out) {
      state.SkipWithError(out.error().Message().c_str());
      break;
    }
    bytes += out->size();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_DecodeAndEncode);

// `tasks` callers at once, each calling one after the other, with the call
// lock sized `slots`. With one caller an iteration is one call, and its
// median and 99th percentile are reported beside the mean ("p50_us",
// "p99_us"), to set against a relayed call's percentiles.
void runExecs(benchmark::State& state, int tasks, int slots) {
  const char* address = std::getenv("QF_CENTRAL_API");
  if (address == nullptr) {
    state.SkipWithError("QF_CENTRAL_API is not set");
    return;
  }
  qf::app::config::external::GRPC cfg{"tcp", address, slots, {}};
  grpcx::Client client;
  if (qf::Error err = client.Open(&cfg)) {
    state.SkipWithError(err.Message().c_str());
    return;
  }
  asio::io_context ctx;
  qf::bench::loadgen::Histogram hist;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int failed = 0;
    for (int t = 0; t < tasks; ++t) {
      // Each task is a member of its own.
      asio::co_spawn(ctx, [](const grpcx::Client& client, int& failed, int caller) -> asio::awaitable<void> {
        std::vector<std::string> params{"m-1042"};
        auto r = co_await client.Exec(grpcx::Caller("m-" + std::to_string(caller)), grpcx::Metadata{}, "member.get",
                                      std::move(params));
        if (!r) ++failed;
      }(client, failed, t), asio::detached);
    }
    ctx.restart();
    ctx.run();
    hist.Record(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()));
    if (failed) {
      state.SkipWithError("a call failed");
      break;
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * tasks);
  if (tasks == 1) {
    state.counters["p50_us"] = static_cast<double>(hist.Quantile(0.5)) / 1e3;
    state.counters["p99_us"] = static_cast<double>(hist.Quantile(0.99)) / 1e3;
  }
}

void BM_ExecSequential(benchmark::State& state) { runExecs(state, 1, 1); }
void BM_Exec8TasksLock1(benchmark::State& state) { runExecs(state, 8, 1); }
void BM_Exec8TasksLock8(benchmark::State& state) { runExecs(state, 8, 8); }
BENCHMARK(BM_ExecSequential)->UseRealTime();
BENCHMARK(BM_Exec8TasksLock1)->UseRealTime();
BENCHMARK(BM_Exec8TasksLock8)->UseRealTime();

const bool quietLogger = [] {
  qf::logging::SetLogger(std::make_unique<qf::logging::Log>(
      std::make_shared<spdlog::logger>("bench", std::make_shared<spdlog::sinks::null_sink_mt>())));
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
