// ws-load: a WebSocket load generator on the framework's own connection in
// client mode.
//
//   ws-load -url ws://HOST:PORT/PATH [-connections N] [-messages M] [-size B]
//           [-inflight K] [-compression] [-threads T] [-sources S] [-hold SECONDS]
//
// Opens N connections, then on each sends M text messages of B bytes with at
// most K outstanding, timing each echo. Prints connections opened, messages
// per second, latency percentiles and errors. With -messages 0 it only opens
// the connections and holds them for -hold seconds (or until SIGINT), for
// idle-connection measurements. Source addresses are spread over 127.0.0.1,
// 127.0.0.2, ... (S of them) so that one address's ports are not the limit.
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/url/parse.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "lib/logging/logging.hpp"
#include "lib/net/tcp-conn.hpp"
#include "lib/server/socket/conn.hpp"

namespace {

using namespace qf;
using namespace std::chrono_literals;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using server::socket::SocketConn;

struct Options {
  std::string url = "ws://127.0.0.1:8080/";
  int connections = 1;
  long messages = 1000;
  std::size_t size = 64;
  int inflight = 1;
  bool compression = false;
  int threads = 0;
  int sources = 1;
  double hold = 0;
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "ws-load: %s\nusage: ws-load -url ws://HOST:PORT/PATH [-connections N] [-messages M] [-size B] "
               "[-inflight K] [-compression] [-threads T] [-sources S] [-hold SECONDS]\n",
               why);
  std::exit(2);
}

template <class T>
T number(const char* s) {
  T v{};
  const auto end = s + std::strlen(s);
  auto [p, ec] = std::from_chars(s, end, v);
  if (ec != std::errc() || p != end) usage("bad number");
  return v;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (a == "-url") o.url = value();
    else if (a == "-connections") o.connections = number<int>(value());
    else if (a == "-messages") o.messages = number<long>(value());
    else if (a == "-size") o.size = number<std::size_t>(value());
    else if (a == "-inflight") o.inflight = std::max(1, number<int>(value()));
    else if (a == "-compression") o.compression = true;
    else if (a == "-threads") o.threads = number<int>(value());
    else if (a == "-sources") o.sources = std::max(1, number<int>(value()));
    else if (a == "-hold") o.hold = number<double>(value());
    else usage("unknown option");
  }
  return o;
}

struct Target {
  std::string host;
  unsigned short port = 80;
  std::string target;  // path and query
};

Target parseURL(const std::string& s) {
  auto u = boost::urls::parse_uri(s);
  if (!u || u->scheme() != "ws") usage("-url must be ws://HOST:PORT/PATH");
  Target t;
  t.host = u->host();
  t.port = u->has_port() ? u->port_number() : 80;
  t.target = std::string(u->encoded_path());
  if (t.target.empty()) t.target = "/";
  if (u->has_query()) t.target += "?" + std::string(u->encoded_query());
  return t;
}

struct Stats {
  std::mutex mu;
  std::vector<std::int64_t> latencies;  // ns
  std::atomic<long> opened{0}, messages{0}, errors{0}, finished{0};
  std::string firstError;
  void error(const std::string& e) {
    errors++;
    std::lock_guard lk(mu);
    if (firstError.empty()) firstError = e;
  }
};

// Opens one connection: TCP (from the given source address), the upgrade
// request, the 101 response, then a client-mode connection over the socket
// with whatever the server sent after its response.
asio::awaitable<std::shared_ptr<SocketConn>> dial(const Options& o, const Target& t, tcp::endpoint dst,
                                                  asio::ip::address src, std::string& err) {
  auto ex = co_await asio::this_coro::executor;
  tcp::socket s(ex);
  boost::system::error_code ec;
  s.open(dst.protocol(), ec);
  if (!src.is_unspecified()) {
    int one = 1;
    ::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    s.bind(tcp::endpoint(src, 0), ec);
    if (ec) {
      err = "bind: " + ec.message();
      co_return nullptr;
    }
  }
  std::tie(ec) = co_await s.async_connect(dst, asio::as_tuple(asio::use_awaitable));
  if (ec) {
    err = "connect: " + ec.message();
    co_return nullptr;
  }
  s.set_option(tcp::no_delay(true), ec);
  std::string req = "GET " + t.target + " HTTP/1.1\r\nHost: " + t.host + ":" + std::to_string(t.port) +
                    "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  if (o.compression) req += "Sec-WebSocket-Extensions: permessage-deflate; client_max_window_bits\r\n";
  req += "\r\n";
  std::size_t n = 0;
  std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
  if (ec) {
    err = "write request: " + ec.message();
    co_return nullptr;
  }
  boost::beast::flat_buffer buf;
  http::response_parser<http::empty_body> p;
  std::tie(ec, n) = co_await http::async_read_header(s, buf, p, asio::as_tuple(asio::use_awaitable));
  if (ec || p.get().result_int() != 101) {
    err = ec ? "response: " + ec.message() : "status " + std::to_string(p.get().result_int());
    co_return nullptr;
  }
  const bool deflate = p.get().find("Sec-WebSocket-Extensions") != p.get().end();
  auto conn = server::socket::NewConn(
      net::NewTcpConn(net::TcpConn::Socket(std::move(s)), boost::beast::buffers_to_string(buf.data())), false, 0, 0);
  if (deflate) {
    conn->SetNewCompressionWriter(server::socket::CompressNoContextTakeover);
    conn->SetNewDecompressionReader(server::socket::DecompressNoContextTakeover);
  }
  co_return conn;
}

using Wake = asio::experimental::channel<void(boost::system::error_code)>;

asio::awaitable<void> receiver(std::shared_ptr<SocketConn> c, long messages, std::shared_ptr<std::deque<Clock::time_point>> sent,
                               std::shared_ptr<Wake> wake, std::shared_ptr<int> outstanding, Stats& st,
                               std::vector<std::int64_t>& lat) {
  for (long i = 0; i < messages; ++i) {
    auto m = co_await c->ReadMessage();
    if (m.err) {
      st.error("read: " + m.err.Message());
      wake->close();
      co_return;
    }
    lat.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - sent->front()).count());
    sent->pop_front();
    --*outstanding;
    st.messages++;
    wake->try_send(boost::system::error_code{});
  }
  wake->close();
}

asio::awaitable<void> connection(const Options& o, const Target& t, tcp::endpoint dst, asio::ip::address src,
                                 Stats& st, std::shared_ptr<std::atomic<bool>> go, Clock::time_point holdUntil,
                                 std::shared_ptr<Wake> dialTokens) {
  auto ex = co_await asio::this_coro::executor;
  std::string err;
  // Dials a bounded number at a time: thousands of SYNs at once overflow the
  // server's accept queue and cost a second each to retransmit.
  co_await dialTokens->async_receive(asio::as_tuple(asio::use_awaitable));
  auto c = co_await dial(o, t, dst, src, err);
  dialTokens->try_send(boost::system::error_code{});
  if (!c) {
    st.error(err);
    st.finished++;
    co_return;
  }
  st.opened++;
  if (o.messages <= 0) {
    // Idle: hold the connection, answering pings, until the hold ends.
    asio::co_spawn(ex, [](std::shared_ptr<SocketConn> c) -> asio::awaitable<void> {
      for (;;) {
        auto m = co_await c->ReadMessage();
        if (m.err) co_return;
      }
    }(c), asio::detached);
    asio::steady_timer timer(ex, holdUntil);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    c->Close();
    st.finished++;
    co_return;
  }
  while (!go->load()) {
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  const std::string payload(o.size, 'x');
  auto sent = std::make_shared<std::deque<Clock::time_point>>();
  auto wake = std::make_shared<Wake>(ex, 1);
  auto outstanding = std::make_shared<int>(0);
  std::vector<std::int64_t> lat;
  lat.reserve(static_cast<std::size_t>(o.messages));
  auto recvDone = std::make_shared<Wake>(ex, 1);
  asio::co_spawn(ex, receiver(c, o.messages, sent, wake, outstanding, st, lat),
                 [recvDone](std::exception_ptr) { recvDone->try_send(boost::system::error_code{}); });
  for (long i = 0; i < o.messages; ++i) {
    while (*outstanding >= o.inflight) {
      auto [ec] = co_await wake->async_receive(asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    if (*outstanding >= o.inflight) break;  // the receiver ended
    sent->push_back(Clock::now());
    ++*outstanding;
    if (Error e = co_await c->WriteMessage(server::socket::TextMessage, payload)) {
      st.error("write: " + e.Message());
      break;
    }
  }
  co_await recvDone->async_receive(asio::as_tuple(asio::use_awaitable));
  c->Close();
  {
    std::lock_guard lk(st.mu);
    st.latencies.insert(st.latencies.end(), lat.begin(), lat.end());
  }
  st.finished++;
}

void raiseOpenFileLimit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

double pct(const std::vector<std::int64_t>& v, double p) {
  if (v.empty()) return 0;
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(p / 100.0 * static_cast<double>(v.size())));
  return static_cast<double>(v[i]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const Target t = parseURL(o.url);
  signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();
  auto logger = std::make_shared<spdlog::logger>("ws-load", std::make_shared<spdlog::sinks::stderr_sink_mt>());
  logger->set_level(spdlog::level::warn);
  logging::SetLogger(std::make_unique<logging::Log>(logger));

  boost::system::error_code ec;
  const auto addr = asio::ip::make_address(t.host, ec);
  if (ec) usage("the host must be an IP address");
  const tcp::endpoint dst(addr, t.port);

  const int threads = o.threads > 0 ? o.threads : std::max(1u, std::thread::hardware_concurrency() / 2);
  std::vector<std::unique_ptr<asio::io_context>> loops;
  std::vector<std::shared_ptr<Wake>> dialTokens;
  for (int i = 0; i < threads; ++i) {
    loops.push_back(std::make_unique<asio::io_context>(1));
    constexpr int perLoop = 128;
    dialTokens.push_back(std::make_shared<Wake>(*loops.back(), perLoop));
    for (int k = 0; k < perLoop; ++k) dialTokens.back()->try_send(boost::system::error_code{});
  }

  Stats st;
  auto go = std::make_shared<std::atomic<bool>>(false);
  const auto start = Clock::now();
  const auto holdUntil = o.hold > 0 ? start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(o.hold))
                                    : Clock::time_point::max();
  for (int i = 0; i < o.connections; ++i) {
    asio::ip::address src;
    if (o.sources > 1 && addr.is_v4()) src = asio::ip::address_v4(0x7f000001u + static_cast<unsigned>(i % o.sources));
    const auto l = static_cast<std::size_t>(i % threads);
    asio::co_spawn(*loops[l], connection(o, t, dst, src, st, go, holdUntil, dialTokens[l]), asio::detached);
  }
  std::vector<std::thread> workers;
  for (auto& l : loops) workers.emplace_back([c = l.get()] { c->run(); });

  // Wait until every connection is open (or failed).
  while (st.opened + st.errors < o.connections) std::this_thread::sleep_for(1ms);
  const auto opened = Clock::now();
  std::printf("connections opened: %ld of %d in %.3f s\n", st.opened.load(), o.connections,
              std::chrono::duration<double>(opened - start).count());
  std::fflush(stdout);
  if (o.messages <= 0) {
    std::printf("holding\n");
    std::fflush(stdout);
  }
  const auto sendStart = Clock::now();
  go->store(true);
  for (auto& w : workers) w.join();
  const auto end = Clock::now();

  if (o.messages > 0) {
    std::sort(st.latencies.begin(), st.latencies.end());
    const double secs = std::chrono::duration<double>(end - sendStart).count();
    std::printf("messages: %ld in %.3f s = %.0f messages/s\n", st.messages.load(), secs,
                static_cast<double>(st.messages.load()) / secs);
    std::printf("latency us: p50 %.1f p99 %.1f p99.9 %.1f\n", pct(st.latencies, 50), pct(st.latencies, 99),
                pct(st.latencies, 99.9));
  }
  std::printf("errors: %ld%s%s\n", st.errors.load(), st.firstError.empty() ? "" : " first: ", st.firstError.c_str());
  return st.errors.load() == 0 ? 0 : 1;
}
