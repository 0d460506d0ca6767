// Throughput of the WebSocket connection: masking, reading small masked
// messages, writing messages in server mode, and compressed messages.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/server/socket/conn.hpp"

namespace {
// BM_WriteMessage takes the difference of two readings, since start-up and the benchmark library
// allocate too.
std::atomic<long> allocations{0};
}  // namespace

// Counts every allocation of the process, to show which paths allocate.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
  // Relaxed order is enough: the count publishes no other memory.
  allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which the test would take for a lack of memory, so an empty request
  // asks for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Goes through the single form, so an array allocation is counted once, there.
void* operator new[](std::size_t n) { return operator new(n); }
// The memory comes from malloc above, so each delete form has to hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace sock = qf::server::socket;
namespace net = qf::net;
namespace asio = qf::asio;

// Takes every write and forgets it.
class SinkConn final : public net::NetConn {
 public:
  explicit SinkConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<qf::Result<std::size_t>> ReadSome(asio::mutable_buffer) override { co_return qf::ErrEOF; }
  asio::awaitable<qf::Error> Write(std::span<const asio::const_buffer> bufs) override {
    for (const auto& b : bufs) bytes += b.size();
    co_return qf::Error{};
  }
  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, qf::Error&) override {
    std::size_t n = 0;
    for (const auto& b : bufs) n += b.size();
    bytes += n;
    return n;
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  qf::Error Close() override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  asio::any_io_executor get_executor() override { return ex_; }
  std::size_t bytes = 0;

 private:
  asio::any_io_executor ex_;
};

// Delivers the same stream of whole frames over and over.
class ReplayConn final : public net::NetConn {
 public:
  ReplayConn(asio::any_io_executor ex, std::string data) : ex_(std::move(ex)), data_(std::move(data)) {}
  asio::awaitable<qf::Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    const std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size()) pos_ = 0;
    co_return n;
  }
  asio::awaitable<qf::Error> Write(std::span<const asio::const_buffer>) override { co_return qf::Error{}; }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  qf::Error Close() override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  asio::any_io_executor get_executor() override { return ex_; }

 private:
  asio::any_io_executor ex_;
  std::string data_;
  std::size_t pos_ = 0;
};

// Builds a final frame as a client sends it: flags and opcode, length with the mask bit, key,
// masked payload. A 64-byte payload makes 2 + 4 + 64 = 70 bytes.
std::string maskedFrame(int opcode, const std::string& payload, std::uint8_t rsv = 0) {
  const std::array<std::uint8_t, 4> key = {0x11, 0x22, 0x33, 0x44};
  std::string out;
  out += static_cast<char>(0x80 | rsv | opcode);
  const std::size_t n = payload.size();
  if (n <= 125) {
    out += static_cast<char>(0x80 | n);
  } else if (n <= 65535) {
    // Lengths from 126 to 65535 follow as two bytes, high byte first: 300 gives 0x01 0x2C.
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    // Longer payloads take eight length bytes, high byte first; widening to 64 bits keeps the
    // shift by 56 defined.
    out += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  for (auto k : key) out += static_cast<char>(k);
  for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// Repeats records with changing ids and scores until n bytes are reached, then cuts to exactly n.
// The cut can fall inside a record, so the text is input for the compressor and need not parse as
// JSON.
std::string jsonLike(std::size_t n) {
  std::string s = "[";
  for (int i = 0; s.size() < n; ++i) {
    s += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"result":{"member":")" + std::to_string(i * 7919) +
         R"(","status":"online","score":)" + std::to_string(i % 97) + "}},";
  }
  s.resize(n);
  return s;
}

void BM_MaskBytes(benchmark::State& state) {
  std::vector<std::uint8_t> buf(static_cast<std::size_t>(state.range(0)));
  const std::array<std::uint8_t, 4> key = {1, 2, 3, 4};
  int pos = 0;
  for (auto _ : state) {
    pos = sock::maskBytes(key, pos, buf);
    benchmark::DoNotOptimize(buf.data());
    // Makes the compiler assume the buffer is read elsewhere, so the masking can't be dropped as a
    // dead store.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_MaskBytes)->Arg(16)->Arg(1024)->Arg(64 * 1024);

// The frames are built before the timing starts, at least 256 KiB of them, so the loop measures
// reading and not their making.
void BM_ReadMessage(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  std::string stream;
  while (stream.size() < 256 * 1024) stream += maskedFrame(sock::TextMessage, payload);
  asio::io_context ctx;
  auto c = sock::NewConn(std::make_unique<ReplayConn>(ctx.get_executor(), stream), true, 0, 0);
  bool ok = true;
  // The timed loop runs inside the coroutine, so spawning it stays outside the timing. The
  // references remain valid because the locals behind them outlive ctx.run(), and the shared
  // pointer is a parameter so that the coroutine frame owns a share.
  auto loop = [](benchmark::State& st, std::shared_ptr<sock::SocketConn> conn, bool& good) -> asio::awaitable<void> {
    for (auto _ : st) {
      auto m = co_await conn->ReadMessage();
      if (m.err) {
        good = false;
        break;
      }
      benchmark::DoNotOptimize(m.data.data());
    }
  };
  asio::co_spawn(ctx, loop(state, c, ok), asio::detached);
  ctx.run();
  if (!ok) state.SkipWithError("read failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_ReadMessage)->Arg(64);

void BM_WriteMessage(benchmark::State& state) {
  const std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
  asio::io_context ctx;
  auto c = sock::NewConn(std::make_unique<SinkConn>(ctx.get_executor()), true, 0, 0);
  long allocs = 0;
  auto loop = [](benchmark::State& st, std::shared_ptr<sock::SocketConn> conn, const std::string& p,
                 long& counted) -> asio::awaitable<void> {
    // Warm the coroutine frame cache before counting.
    (void)co_await conn->WriteMessage(sock::TextMessage, p);  // a warm-up: the sink takes everything
    const long before = allocations.load(std::memory_order_relaxed);
    for (auto _ : st) {
      if (co_await conn->WriteMessage(sock::TextMessage, p)) break;
    }
    counted = allocations.load(std::memory_order_relaxed) - before;
  };
  asio::co_spawn(ctx, loop(state, c, payload, allocs), asio::detached);
  ctx.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.counters["allocs_per_msg"] =
      benchmark::Counter(static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(1, state.iterations())));
}
BENCHMARK(BM_WriteMessage)->Arg(64)->Arg(16 * 1024);

void BM_CompressedWrite(benchmark::State& state) {
  const std::string text = jsonLike(16 * 1024);
  asio::io_context ctx;
  auto sink = std::make_unique<SinkConn>(ctx.get_executor());
  SinkConn* raw = sink.get();
  auto c = sock::NewConn(std::move(sink), true, 0, 0);
  c->SetNewCompressionWriter(sock::CompressNoContextTakeover);
  (void)c->SetCompressionLevel(1);  // in range: cannot fail
  auto loop = [](benchmark::State& st, std::shared_ptr<sock::SocketConn> conn,
                 const std::string& t) -> asio::awaitable<void> {
    for (auto _ : st) {
      if (co_await conn->WriteMessage(sock::TextMessage, t)) break;
    }
  };
  asio::co_spawn(ctx, loop(state, c, text), asio::detached);
  ctx.run();
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["wire_ratio"] = static_cast<double>(raw->bytes) /
                                 (static_cast<double>(std::max<std::int64_t>(1, state.iterations())) * text.size());
}
BENCHMARK(BM_CompressedWrite);

void BM_CompressedRead(benchmark::State& state) {
  const std::string text = jsonLike(16 * 1024);
  z_stream zs{};
  // Negative window bits give raw deflate without the zlib header and trailer, the form
  // permessage-deflate carries.
  deflateInit2(&zs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string z(deflateBound(&zs, text.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(z.data());
  zs.avail_out = static_cast<uInt>(z.size());
  deflate(&zs, Z_SYNC_FLUSH);
  // avail_out is the room left unused, so the difference is the output length. A sync flush ends
  // in 00 00 FF FF, and permessage-deflate sends a message without those four bytes.
  z.resize(z.size() - zs.avail_out - 4);
  deflateEnd(&zs);
  // Each frame repeats a message compressed from an empty window, so it can be read without what
  // came before it. The 0x40 sets RSV1, which marks the message as compressed.
  std::string stream;
  while (stream.size() < 256 * 1024) stream += maskedFrame(sock::TextMessage, z, 0x40);
  asio::io_context ctx;
  auto c = sock::NewConn(std::make_unique<ReplayConn>(ctx.get_executor(), stream), true, 0, 0);
  c->SetNewDecompressionReader(sock::DecompressNoContextTakeover);
  bool ok = true;
  auto loop = [](benchmark::State& st, std::shared_ptr<sock::SocketConn> conn, std::size_t want,
                 bool& good) -> asio::awaitable<void> {
    for (auto _ : st) {
      auto m = co_await conn->ReadMessage();
      // The length check also catches a message that inflates to the wrong size without an error.
      if (m.err || m.data.size() != want) {
        good = false;
        break;
      }
    }
  };
  asio::co_spawn(ctx, loop(state, c, text.size(), ok), asio::detached);
  ctx.run();
  if (!ok) state.SkipWithError("read failed");
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_CompressedRead);

}  // namespace

BENCHMARK_MAIN();
