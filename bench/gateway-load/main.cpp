// gateway-load: member sessions against the gateway's "/webapp" path, with
// tokens signed by the gateway's private key. Seven modes:
//   relay     JSON-RPC demo.echo calls with a fixed number in flight per
//             connection, every answer checked against its request;
//   fanout    one PUBLISH addressed by member to every open session of that
//             member, timed from the PUBLISH to the last receipt;
//   stream    PUBLISHes addressed by session id, round-robin over the
//             sessions, flat out or at a fixed rate, each payload stamped
//             with its publish time and its sequence number in its session:
//             every push must arrive once and in order;
//   pushrate  the stream with the sessions spread over 100 members;
//   slow      one session that never reads while a second one is pushed
//             to: the second one's latency, and how the first one ends;
//   idle      sessions held open, the server's resident memory per session;
//   burst     large pushes to sessions that never read, the server's
//             resident memory while they hold them and after they closed.
#include <fmt/format.h>
#include <hiredis/hiredis.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/json/object.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/gateway-load/messages.hpp"
#include "bench/gateway-load/options.hpp"
#include "bench/loadgen/dial.hpp"
#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/stats.hpp"
#include "bench/loadgen/process.hpp"
#include "config/config.hpp"
#include "lib/asio/asio.hpp"
#include "lib/configuration/util.hpp"
#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/util/encoding/quote.hpp"
#include "lib/util/jwt/jwt.hpp"

namespace qf::bench::gateway_load {

using util::encoding::Quote;
namespace {

namespace socket = qf::server::socket;
using loadgen::DialFailure;
using loadgen::DialOne;
using loadgen::DialSettings;
using loadgen::Histogram;
using loadgen::Memory;
using loadgen::Micros;
using loadgen::MonoNs;
using loadgen::ReadMemory;
using loadgen::SourceAddresses;
using loadgen::Target;
using loadgen::WaitGroup;
constexpr auto as_tuple = asio::as_tuple(asio::use_awaitable);

// Stamped pushes (stream, pushrate, slow): `hist` holds their latency and
// runEnd the last receipt; `late` the latency of those that came only after
// the slow consumer was read back.
struct Stats : loadgen::ConnStats {
  std::int64_t badAnswers = 0, answers = 0;
  std::int64_t received = 0, duplicates = 0, reordered = 0;
  Histogram late;

  void Merge(const Stats& o) {
    ConnStats::Merge(o);
    badAnswers += o.badAnswers;
    answers += o.answers;
    received += o.received;
    duplicates += o.duplicates;
    reordered += o.reordered;
    late.Merge(o.late);
  }
};

// The session that never reads in the slow mode, and how its socket looked
// to the watcher on its loop while the stream ran.
constexpr std::int64_t kSlowSession = 0;
struct SlowWatch {
  std::atomic<int> state{TCP_ESTABLISHED};  // the first state other than ESTABLISHED, once seen
  std::atomic<std::int64_t> leftNs{0};       // when it was seen
  std::atomic<std::int64_t> unreadMax{0};    // the most bytes waiting in its receive buffer
};

// What the session that never reads gave when it was read back.
struct Drained {
  std::int64_t pushes = 0, bytes = 0, outOfOrder = 0, other = 0;
  std::string endedBy;  // how reading ended
  std::int64_t lastNs = 0;  // when the last message was read
};

// What the push receivers on every loop report to the publisher.
struct PushBoard {
  explicit PushBoard(int rounds)
      : fanoutCount(static_cast<std::size_t>(rounds)), fanoutLastNs(static_cast<std::size_t>(rounds)) {}
  std::vector<std::atomic<std::int64_t>> fanoutCount, fanoutLastNs;
  std::atomic<std::int64_t> received{0};  // stamped pushes, each counted once
  std::atomic<bool> draining{false};      // slow: the non-reader is being read back
  SlowWatch slow;
  Drained drained;  // written by the non-reader's loop, read after that phase
};

void storeMax(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

struct Session {
  std::shared_ptr<socket::SocketConn> conn;
  int fd = -1;             // its socket
  std::int64_t index = 0;  // over all loops: session i belongs to member-(i % members)
  std::string id;          // the gateway's session id, once learnt
  // Stamped pushes: which of its sequence numbers arrived, and the highest.
  std::vector<std::uint8_t> seen;
  std::int64_t highest = -1;
};

struct Worker {
  Worker(const Options& o, const std::vector<Target>& t, SourceAddresses& s, PushBoard& b)
      : opts(o), targets(t), src(s), board(b), readers(io.get_executor()) {}
  asio::io_context io{1};
  const Options& opts;
  const std::vector<Target>& targets;  // one per member
  SourceAddresses& src;
  PushBoard& board;
  std::vector<std::int64_t> assigned;  // session indices to open
  std::vector<Session> sessions;
  Stats stats;
  WaitGroup readers;  // the push and idle readers
  std::int64_t stopAt = 0;
  bool closing = false;
};

asio::awaitable<void> dialer(Worker& w, std::size_t& next, WaitGroup& wg) {
  while (next < w.assigned.size()) {
    const std::int64_t index = w.assigned[next++];
    ++w.stats.attempted;
    const Target& t = w.targets[static_cast<std::size_t>(index % w.opts.members)];
    DialSettings settings{w.opts.timeout, false, w.opts.portLow, w.opts.portHigh};
    if ((w.opts.mode == Mode::slow && index == kSlowSession) || w.opts.mode == Mode::burst)
      settings.receiveBuffer = w.opts.receiveBuffer;
    auto d = co_await DialOne(t, settings, w.src);
    if (d.conn) {
      ++w.stats.opened;
      w.sessions.push_back(Session{std::move(d.conn), d.fd, index, {}, {}, -1});
    } else {
      ++(d.failure == DialFailure::dial ? w.stats.dialErrors : w.stats.handshakeErrors);
      w.stats.note(d.why);
    }
  }
  wg.Done();
}

asio::awaitable<void> dialAll(Worker& w) {
  w.stats.openStart = MonoNs();
  WaitGroup wg(co_await asio::this_coro::executor);
  std::size_t next = 0;
  const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(w.opts.dialConcurrency), w.assigned.size()));
  wg.Add(n);
  for (int i = 0; i < n; ++i) asio::co_spawn(w.io, dialer(w, next, wg), asio::detached);
  co_await wg.Wait();
  w.stats.openEnd = MonoNs();
}

// Ends a phase that stopped making progress: every connection is closed, so
// that a pending read fails instead of waiting for ever.
asio::awaitable<void> watchdog(Worker& w, std::shared_ptr<bool> finished) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::int64_t last = -1, lastChange = MonoNs();
  while (!*finished) {
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(as_tuple);
    if (w.stats.answers != last) {
      last = w.stats.answers;
      lastChange = MonoNs();
    } else if (!*finished && MonoNs() - lastChange > w.opts.timeout.count()) {
      w.stats.note("no answer within the time-out; closing");
      for (auto& s : w.sessions) (void)s.conn->Close();  // the run is over: only the figures count
      co_return;
    }
  }
}

std::string echoParam(std::int64_t session, std::int64_t id, int size) {
  std::string p = fmt::format("s{}-{}", session, id);
  if (static_cast<int>(p.size()) < size) p.resize(static_cast<std::size_t>(size), 'x');
  return p;
}

// The calls of one session: ids 1, 2, ... with up to -inflight outstanding;
// the gateway answers a connection's requests in order, so each answer is
// checked against the oldest outstanding request. Stops after `calls`
// requests (0: until the worker's stop time) and records the session id
// the gateway attached.
asio::awaitable<void> callLoop(Worker& w, Session& s, std::int64_t calls, WaitGroup& wg) {
  const int inflight = w.opts.inflight;
  // -size is the relay's; the slow mode's is its bulk pushes'.
  const int size = w.opts.mode == Mode::relay ? w.opts.size : 16;
  std::vector<std::int64_t> sentAt(static_cast<std::size_t>(inflight));
  std::int64_t sent = 0, answered = 0;
  auto canSend = [&] {
    if (w.closing) return false;
    if (calls > 0) return sent < calls;
    return MonoNs() < w.stopAt;
  };
  auto send = [&]() -> asio::awaitable<bool> {
    const std::int64_t id = sent + 1;
    const std::string request = FormatRequest("demo.echo", echoParam(s.index, id, size), id);
    sentAt[static_cast<std::size_t>(sent % inflight)] = MonoNs();
    if (auto err = co_await s.conn->WriteMessage(socket::TextMessage, request)) {
      ++w.stats.writeErrors;
      w.stats.note("write: " + err.Message());
      co_return false;
    }
    ++sent;
    co_return true;
  };
  bool ok = true;
  while (ok && sent - answered < inflight && canSend()) ok = co_await send();
  while (ok && answered < sent) {
    auto r = co_await s.conn->ReadMessage();
    if (r.err) {
      ++w.stats.readErrors;
      w.stats.note("read: " + r.err.Message());
      break;
    }
    const std::int64_t now = MonoNs();
    const std::int64_t id = answered + 1;
    w.stats.hist.Record(static_cast<std::uint64_t>(now - sentAt[static_cast<std::size_t>(answered % inflight)]));
    auto checked = CheckEchoAnswer(r.data, id, echoParam(s.index, id, size));
    if (!checked) {
      ++w.stats.badAnswers;
      w.stats.note(checked.error().Message());
    } else if (!checked->empty()) {
      s.id = std::move(*checked);
    }
    ++answered;
    ++w.stats.answers;
    w.stats.runEnd = now;
    if (canSend()) ok = co_await send();
  }
  wg.Done();
}

asio::awaitable<void> callPhase(Worker& w, std::int64_t calls) {
  w.stats.runStart = MonoNs();
  w.stats.runEnd = w.stats.runStart;
  w.stopAt = w.stats.runStart + w.opts.duration.count();
  WaitGroup wg(co_await asio::this_coro::executor);
  wg.Add(static_cast<int>(w.sessions.size()));
  auto finished = std::make_shared<bool>(false);
  asio::co_spawn(w.io, watchdog(w, finished), asio::detached);
  for (auto& s : w.sessions) asio::co_spawn(w.io, callLoop(w, s, calls, wg), asio::detached);
  co_await wg.Wait();
  *finished = true;
}

asio::awaitable<void> relayPhase(Worker& w) { co_await callPhase(w, 0); }
// One call per session: the demo API's echo of the metadata gives the
// session id that pushes by session are addressed with.
asio::awaitable<void> learnPhase(Worker& w) { co_await callPhase(w, 1); }

void receiveFanout(Worker& w, const std::string& data, std::int64_t now) {
  PushBoard& b = w.board;
  int round = -1;
  if (std::sscanf(data.c_str(), "fanout %d", &round) != 1 || round < 0 ||
      round >= static_cast<int>(b.fanoutCount.size()) || data != fmt::format("fanout {}", round)) {
    ++w.stats.badAnswers;
    w.stats.note(fmt::format("unexpected push {}", Quote(data.substr(0, 100))));
    return;
  }
  storeMax(b.fanoutLastNs[static_cast<std::size_t>(round)], now);
  b.fanoutCount[static_cast<std::size_t>(round)].fetch_add(1);
}

// A stamped push: for this session, with a sequence number it was sent and
// had not had before; one that arrives after a later one is out of order.
void receiveStamped(Worker& w, Session& s, const std::string& data, std::int64_t now) {
  auto stamp = ParseStamp(data);
  if (!stamp || stamp->session != s.index || stamp->seq >= static_cast<std::int64_t>(s.seen.size())) {
    ++w.stats.badAnswers;
    w.stats.note(fmt::format("unexpected push at session {}: {}", s.index, Quote(data.substr(0, 100))));
    return;
  }
  std::uint8_t& seen = s.seen[static_cast<std::size_t>(stamp->seq)];
  if (seen) {
    ++w.stats.duplicates;
    return;
  }
  seen = 1;
  if (stamp->seq < s.highest) ++w.stats.reordered;
  s.highest = std::max(s.highest, stamp->seq);
  const auto latency = static_cast<std::uint64_t>(now - stamp->publishedNs);
  (w.board.draining.load(std::memory_order_relaxed) ? w.stats.late : w.stats.hist).Record(latency);
  ++w.stats.received;
  w.stats.runEnd = std::max(w.stats.runEnd, now);
  w.board.received.fetch_add(1, std::memory_order_relaxed);
}

// Reads for as long as the session is held: pushes are checked, and the
// server's pings are answered inside ReadMessage.
asio::awaitable<void> reader(Worker& w, Session& s) {
  for (;;) {
    socket::ReadMessageResult r;
    if (!s.conn->TryReadMessage(r)) r = co_await s.conn->ReadMessage();
    if (r.err) {
      if (!w.closing) {
        ++w.stats.readErrors;
        w.stats.note("read: " + r.err.Message());
      }
      break;
    }
    if (w.opts.mode == Mode::idle) {
      ++w.stats.badAnswers;
      w.stats.note(fmt::format("unexpected message on an idle session: {}", Quote(r.data.substr(0, 100))));
      continue;
    }
    if (w.opts.mode == Mode::fanout) receiveFanout(w, r.data, MonoNs());
    else receiveStamped(w, s, r.data, MonoNs());
  }
  w.readers.Done();
}

// The slow mode's non-reader is not read: its socket's state and unread
// bytes are looked at every 2 ms until it is read back.
asio::awaitable<void> watchSlow(Worker& w, Session& s) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  SlowWatch& watch = w.board.slow;
  while (!w.closing && !w.board.draining.load()) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (watch.leftNs.load() == 0 && ::getsockopt(s.fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
        info.tcpi_state != TCP_ESTABLISHED) {
      watch.state.store(info.tcpi_state);
      watch.leftNs.store(MonoNs());
    }
    int unread = 0;
    if (::ioctl(s.fd, FIONREAD, &unread) == 0) storeMax(watch.unreadMax, unread);
    t.expires_after(std::chrono::milliseconds(2));
    co_await t.async_wait(as_tuple);
  }
  w.readers.Done();
}

asio::awaitable<void> startReaders(Worker& w) {
  w.readers.Add(static_cast<int>(w.sessions.size()));
  for (auto& s : w.sessions) {
    if (w.opts.mode == Mode::slow && s.index == kSlowSession) asio::co_spawn(w.io, watchSlow(w, s), asio::detached);
    else asio::co_spawn(w.io, reader(w, s), asio::detached);
  }
  co_return;
}

// The bulk pushes the slow mode sends the non-reader: "bulk SEQ " and
// padding, `size` bytes in all.
std::string bulkPayload(std::int64_t seq, int size) {
  std::string p = fmt::format("bulk {} ", seq);
  if (static_cast<int>(p.size()) < size) p.resize(static_cast<std::size_t>(size), 'x');
  return p;
}

// Reads the non-reader back until the gateway's close (or end of stream),
// or until nothing more comes for a while.
asio::awaitable<void> drainSlow(Worker& w) {
  constexpr auto kIdle = std::chrono::seconds(2);
  for (auto& s : w.sessions) {
    if (s.index != kSlowSession) continue;
    Drained& d = w.board.drained;
    for (;;) {
      s.conn->SetReadDeadline(net::Clock::now() + kIdle);
      auto r = co_await s.conn->ReadMessage();
      if (r.err) {
        const auto* close = r.err.As<socket::CloseError>();
        const auto* net = r.err.As<NetError>();
        if (r.err == socket::ErrUnexpectedEOFClose) d.endedBy = "the stream ended without a close frame";
        else if (close) d.endedBy = fmt::format("close frame {} {}", close->Code, Quote(close->Text));
        else if (net && net->Timeout()) d.endedBy = "nothing more for 2 s: still open";
        else d.endedBy = r.err.Message();
        break;
      }
      d.lastNs = MonoNs();
      std::int64_t seq = -1;
      if (std::sscanf(r.data.c_str(), "bulk %ld ", &seq) != 1) {
        ++d.other;
        continue;
      }
      if (seq != d.pushes) ++d.outOfOrder;
      ++d.pushes;
      d.bytes += static_cast<std::int64_t>(r.data.size());
    }
    s.conn->SetReadDeadline(net::kNoDeadline);
  }
}

asio::awaitable<void> closeAll(Worker& w) {
  w.closing = true;
  const std::string payload = socket::FormatCloseMessage(socket::CloseNormalClosure, "");
  for (auto& s : w.sessions) {
    // Best effort: the run is over, only the figures count.
    (void)co_await s.conn->WriteControl(socket::CloseMessage, payload, net::Clock::now() + std::chrono::seconds(1));
    (void)s.conn->Close();
  }
  co_await w.readers.Wait();
  w.sessions.clear();
}

// The loops and their threads; a phase runs on every loop and returns when
// each has finished it.
class Loops {
 public:
  Loops(const Options& o, const std::vector<Target>& targets, PushBoard& board) : src_(1) {
    for (int i = 0; i < o.threads; ++i) workers_.push_back(std::make_unique<Worker>(o, targets, src_, board));
    for (int i = 0; i < o.connections; ++i)
      workers_[static_cast<std::size_t>(i % o.threads)]->assigned.push_back(i);
    for (auto& w : workers_) {
      guards_.push_back(asio::make_work_guard(w->io));
      threads_.emplace_back([&io = w->io] { io.run(); });
    }
  }
  ~Loops() {
    guards_.clear();
    for (auto& t : threads_) t.join();
  }

  void Run(asio::awaitable<void> (*phase)(Worker&)) {
    std::latch done(static_cast<std::ptrdiff_t>(workers_.size()));
    for (auto& w : workers_) {
      asio::co_spawn(w->io, phase(*w), [&done](std::exception_ptr e) {
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            std::fprintf(stderr, "gateway-load: %s\n", x.what());
          }
        }
        done.count_down();
      });
    }
    done.wait();
  }

  // Read only between phases, when no loop touches them.
  Stats Merged() const {
    Stats s;
    for (auto& w : workers_) s.Merge(w->stats);
    return s;
  }
  std::vector<Session*> Sessions() {
    std::vector<Session*> all;
    for (auto& w : workers_)
      for (auto& s : w->sessions) all.push_back(&s);
    std::sort(all.begin(), all.end(), [](const Session* a, const Session* b) { return a->index < b->index; });
    return all;
  }
  void ResetStats() {
    for (auto& w : workers_) {
      Stats fresh;
      fresh.attempted = w->stats.attempted;
      fresh.opened = w->stats.opened;
      fresh.dialErrors = w->stats.dialErrors;
      fresh.handshakeErrors = w->stats.handshakeErrors;
      fresh.openStart = w->stats.openStart;
      fresh.openEnd = w->stats.openEnd;
      fresh.errors = w->stats.errors;
      w->stats = std::move(fresh);
    }
  }
  std::int64_t Sources() const { return src_.Used(); }

 private:
  SourceAddresses src_;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// PUBLISH over one blocking hiredis connection.
class Publisher {
 public:
  static Result<Publisher> Connect(const std::string& hostPort) {
    const auto colon = hostPort.rfind(':');
    const std::string host = hostPort.substr(0, colon);
    const int port = std::atoi(hostPort.c_str() + colon + 1);
    Publisher p;
    p.c_.reset(redisConnect(host.c_str(), port));
    if (!p.c_ || p.c_->err) return Errorf("redis {}: {}", hostPort, p.c_ ? p.c_->errstr : "cannot allocate");
    return p;
  }
  // The number of subscribers that got it.
  Result<long long> Publish(const std::string& channel, const std::string& message) {
    auto heard = PublishAll(channel, std::span(&message, 1));
    if (!heard) return heard.error();
    return heard->front();
  }
  // One PUBLISH per message, all sent before the first reply is read; the
  // number of subscribers that got each.
  Result<std::vector<long long>> PublishAll(const std::string& channel, std::span<const std::string> messages) {
    for (const auto& m : messages) {
      if (redisAppendCommand(c_.get(), "PUBLISH %b %b", channel.data(), channel.size(), m.data(), m.size()) !=
          REDIS_OK)
        return Errorf("PUBLISH: {}", c_->errstr);
    }
    std::vector<long long> heard;
    heard.reserve(messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i) {
      void* reply = nullptr;
      if (redisGetReply(c_.get(), &reply) != REDIS_OK || !reply) return Errorf("PUBLISH: {}", c_->errstr);
      std::unique_ptr<redisReply, decltype(&freeReplyObject)> hold(static_cast<redisReply*>(reply), freeReplyObject);
      if (hold->type != REDIS_REPLY_INTEGER) return Errorf("PUBLISH: unexpected reply type {}", hold->type);
      heard.push_back(hold->integer);
    }
    return heard;
  }

 private:
  std::unique_ptr<redisContext, decltype(&redisFree)> c_{nullptr, redisFree};
};

Result<std::vector<Target>> memberTargets(const Options& o) {
  auto base = loadgen::ParseTarget(o.url);
  if (!base) return base.error();
  auto pem = configuration::ReadFile(o.key);
  if (!pem) return Errorf("-key: {}", pem.error().Message());
  auto key = app::config::ParseRSAPrivateKeyFromPEM(*pem);
  if (!key) return Errorf("-key: {}", key.error().Message());
  const auto exp = std::chrono::duration_cast<std::chrono::seconds>(
                       (std::chrono::system_clock::now() + std::chrono::hours(24)).time_since_epoch())
                       .count();
  std::vector<Target> targets;
  for (int m = 0; m < o.members; ++m) {
    boost::json::object claims;
    claims["sub"] = fmt::format("member-{}", o.memberOffset + m);
    claims["exp"] = exp;
    auto token = util::jwt::Sign("RS256", claims, *key);
    if (!token) return token.error();
    Target t = *base;
    t.target += (t.target.find('?') == std::string::npos ? "?authToken=" : "&authToken=") + *token;
    targets.push_back(std::move(t));
  }
  return targets;
}

void reportOpen(const Stats& s, std::int64_t sources) {
  const double openS = s.openEnd > s.openStart ? static_cast<double>(s.openEnd - s.openStart) / 1e9 : 0;
  fmt::print("sessions opened: {} of {} in {:.3f} s ({:.0f}/s), from {} source address{}\n", s.opened, s.attempted,
             openS, openS > 0 ? static_cast<double>(s.opened) / openS : 0.0, sources, sources == 1 ? "" : "es");
}

void reportErrors(const Stats& s) {
  fmt::print("errors: dial {}, handshake {}, read {}, write {}, bad answers {}\n", s.dialErrors, s.handshakeErrors,
             s.readErrors, s.writeErrors, s.badAnswers);
  for (const auto& e : s.errors) fmt::print("  e.g. {}\n", e);
}

bool clean(const Stats& s) {
  return s.opened == s.attempted && s.readErrors == 0 && s.writeErrors == 0 && s.badAnswers == 0;
}

void sleepUntil(std::int64_t ns) {
  timespec ts{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
  }
}

// Moves the calling (publishing) thread onto -publisher-cpu, so that the
// publisher neither shares a core with Redis nor with the receivers.
void pinPublisher(const Options& o) {
  if (o.publisherCpu < 0) return;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(o.publisherCpu, &set);
  if (pthread_setaffinity_np(pthread_self(), sizeof set, &set) != 0)
    std::fprintf(stderr, "gateway-load: cannot run the publisher on core %d\n", o.publisherCpu);
}

std::int64_t medianOf(std::vector<std::int64_t> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

int relay(const Options& o, Loops& loops) {
  loops.Run(relayPhase);
  const Stats s = loops.Merged();
  const double runS = static_cast<double>(s.runEnd - s.runStart) / 1e9;
  fmt::print("calls: {} answered in {:.3f} s: {:.0f} calls/s ({} connections, {} in flight each)\n", s.answers, runS,
             runS > 0 ? static_cast<double>(s.answers) / runS : 0.0, s.opened, o.inflight);
  fmt::print("latency: p50 {}  p90 {}  p99 {}  max {}\n", Micros(s.hist.Quantile(0.5)), Micros(s.hist.Quantile(0.9)),
             Micros(s.hist.Quantile(0.99)), Micros(s.hist.Quantile(1.0)));
  reportErrors(s);
  return clean(s) ? 0 : 1;
}

int fanout(const Options& o, Loops& loops, PushBoard& board) {
  pinPublisher(o);
  auto pub = Publisher::Connect(o.redis);
  if (!pub) {
    std::fprintf(stderr, "%s\n", pub.error().Message().c_str());
    return 2;
  }
  std::int64_t expected = 0;
  for (const Session* s : loops.Sessions())
    if (s->index % o.members == 0) ++expected;
  loops.Run(startReaders);
  std::vector<std::int64_t> times;
  bool complete = true;
  for (int r = 0; r < o.rounds; ++r) {
    const auto ri = static_cast<std::size_t>(r);
    const std::int64_t t0 = MonoNs();
    auto n = pub->Publish(o.channel, FormatPush("MEMBER", "member-0", fmt::format("fanout {}", r)));
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().Message().c_str());
      return 2;
    }
    while (board.fanoutCount[ri].load() < expected && MonoNs() - t0 < o.timeout.count()) sleepUntil(MonoNs() + 200'000);
    const std::int64_t got = board.fanoutCount[ri].load();
    const std::int64_t took = board.fanoutLastNs[ri].load() - t0;
    complete = complete && got == expected;
    fmt::print("round {}: {} of {} sessions received it, the last {:.2f} ms after the PUBLISH ({} subscriber{})\n", r,
               got, expected, static_cast<double>(took) / 1e6, *n, *n == 1 ? "" : "s");
    if (got == expected) times.push_back(took);
    sleepUntil(MonoNs() + 200'000'000);
  }
  fmt::print("fan-out to {} sessions: median {:.2f} ms over {} complete round{}\n", expected,
             static_cast<double>(medianOf(times)) / 1e6, times.size(), times.size() == 1 ? "" : "s");
  loops.Run(closeAll);
  const Stats s = loops.Merged();
  reportErrors(s);
  return clean(s) && complete ? 0 : 1;
}

// Learns every session's id (one relayed call each) and gives back the
// sessions that have one, in index order.
Result<std::vector<Session*>> learnSessionIds(Loops& loops) {
  loops.Run(learnPhase);
  std::vector<Session*> known;
  for (Session* s : loops.Sessions())
    if (!s->id.empty()) known.push_back(s);
  const Stats learnt = loops.Merged();
  fmt::print("session ids learnt: {} of {} sessions\n", known.size(), learnt.opened);
  if (known.size() != static_cast<std::size_t>(learnt.opened)) {
    reportErrors(learnt);
    return Error::New("not every session id was learnt");
  }
  loops.ResetStats();
  return known;
}

// The stream's plan: message i goes to session to[i % n] with sequence
// number i / n in that session, published by connection (i % n) % publishers,
// so that each session's pushes leave through one connection, in order.
struct StreamPlan {
  std::vector<Session*> to;
  std::int64_t messages = 0;
  int rate = 0;  // messages per second over all publishers; 0: flat out
  int publishers = 1;
  std::string channel;

  std::int64_t deadline(std::int64_t t0, std::int64_t i) const {
    return t0 + static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / rate);
  }
};

struct PublisherReport {
  std::int64_t sent = 0, unheard = 0, endNs = 0;
  std::string error;
};

// PUBLISHes pipelined up to this many at a time.
constexpr std::size_t kBatch = 256;

// One publishing connection's share of the plan: flat out, in batches of
// kBatch; paced, every message whose time has come in one batch. Each
// payload is stamped just before its batch goes out.
void publishShare(Publisher& pub, const StreamPlan& plan, int part, std::int64_t t0, PublisherReport& out) {
  const auto n = static_cast<std::int64_t>(plan.to.size());
  auto mine = [&](std::int64_t i) { return (i % n) % plan.publishers == part; };
  std::vector<std::string> batch;
  batch.reserve(kBatch);
  std::int64_t i = 0;
  for (;;) {
    while (i < plan.messages && !mine(i)) ++i;
    if (i >= plan.messages) break;
    if (plan.rate > 0) sleepUntil(plan.deadline(t0, i));
    const std::int64_t now = MonoNs();
    batch.clear();
    for (; i < plan.messages && batch.size() < kBatch; ++i) {
      if (!mine(i)) continue;
      if (plan.rate > 0 && plan.deadline(t0, i) > now) break;
      const Session& to = *plan.to[static_cast<std::size_t>(i % n)];
      batch.push_back(FormatPush("MEMBER_SESSION", to.id, FormatStamp(PushStamp{i / n, MonoNs(), to.index})));
    }
    auto heard = pub.PublishAll(plan.channel, batch);
    if (!heard) {
      out.error = heard.error().Message();
      break;
    }
    out.sent += static_cast<std::int64_t>(batch.size());
    out.unheard += std::count(heard->begin(), heard->end(), 0LL);
  }
  out.endNs = MonoNs();
}

// Waits until `want` stamped pushes have arrived, or until none has arrived
// for `quiet`.
void awaitReceipts(const PushBoard& board, std::int64_t want, std::chrono::nanoseconds quiet) {
  std::int64_t last = -1, lastChange = MonoNs();
  for (;;) {
    const std::int64_t got = board.received.load();
    if (got >= want) return;
    if (got != last) {
      last = got;
      lastChange = MonoNs();
    } else if (MonoNs() - lastChange > quiet.count()) {
      return;
    }
    sleepUntil(MonoNs() + 1'000'000);
  }
}

// `missing` names the pushes that did not arrive.
void reportReceipts(const Stats& s, std::int64_t expected, std::int64_t t0, std::string_view missing) {
  const double recvS = static_cast<double>(s.runEnd - t0) / 1e9;
  fmt::print(
      "received: {} ({:.0f}/s from the first PUBLISH to the last receipt), {} {}, duplicates {}, out of order {}\n",
      s.received, recvS > 0 ? static_cast<double>(s.received) / recvS : 0.0, missing, expected - s.received,
      s.duplicates, s.reordered);
  fmt::print("latency PUBLISH -> receipt: p50 {}  p90 {}  p99 {}  max {}\n", Micros(s.hist.Quantile(0.5)),
             Micros(s.hist.Quantile(0.9)), Micros(s.hist.Quantile(0.99)), Micros(s.hist.Quantile(1.0)));
}

int stream(const Options& o, Loops& loops, PushBoard& board) {
  StreamPlan plan;
  plan.rate = o.messages > 0 ? 0 : o.rate;
  plan.messages = o.messages > 0 ? o.messages : static_cast<std::int64_t>(o.rate) * o.duration.count() / 1'000'000'000;
  plan.publishers = o.publishers;
  plan.channel = o.channel;
  std::vector<Publisher> pubs;
  for (int p = 0; p < o.publishers; ++p) {
    auto pub = Publisher::Connect(o.redis);
    if (!pub) {
      std::fprintf(stderr, "%s\n", pub.error().Message().c_str());
      return 2;
    }
    pubs.push_back(std::move(*pub));
  }
  auto known = learnSessionIds(loops);
  if (!known) return 1;
  plan.to = std::move(*known);
  const auto n = static_cast<std::int64_t>(plan.to.size());
  for (std::int64_t k = 0; k < n; ++k)
    plan.to[static_cast<std::size_t>(k)]->seen.assign(
        static_cast<std::size_t>(plan.messages / n + (k < plan.messages % n ? 1 : 0)), 0);
  loops.Run(startReaders);

  std::vector<PublisherReport> reports(pubs.size());
  const std::int64_t t0 = MonoNs();
  {
    std::vector<std::jthread> threads;
    for (std::size_t p = 0; p < pubs.size(); ++p)
      threads.emplace_back([&, p] {
        pinPublisher(o);
        publishShare(pubs[p], plan, static_cast<int>(p), t0, reports[p]);
      });
  }
  PublisherReport all;
  for (const auto& r : reports) {
    all.sent += r.sent;
    all.unheard += r.unheard;
    all.endNs = std::max(all.endNs, r.endNs);
    if (!r.error.empty()) all.error = r.error;
  }
  awaitReceipts(board, all.sent, o.timeout);
  loops.Run(closeAll);
  const Stats s = loops.Merged();

  const double pubS = static_cast<double>(all.endNs - t0) / 1e9;
  fmt::print("published: {} by session id over {} sessions in {:.3f} s: {:.0f}/s ({}, {} connection{}, {} at most per "
             "batch); heard by no subscriber: {}\n",
             all.sent, n, pubS, static_cast<double>(all.sent) / pubS,
             plan.rate > 0 ? fmt::format("asked {}/s", plan.rate) : std::string("flat out"), pubs.size(),
             pubs.size() == 1 ? "" : "s", kBatch, all.unheard);
  if (!all.error.empty()) fmt::print("publishing stopped: {}\n", all.error);
  reportReceipts(s, plan.messages, t0, "lost");
  reportErrors(s);
  return clean(s) && all.error.empty() && s.received == plan.messages && s.duplicates == 0 && s.reordered == 0 ? 0
                                                                                                                : 1;
}

std::string tcpStateName(int state) {
  switch (state) {
    case TCP_ESTABLISHED: return "ESTABLISHED";
    case TCP_CLOSE_WAIT: return "CLOSE_WAIT (the gateway's FIN)";
    case TCP_CLOSE: return "CLOSED (reset)";
    default: return fmt::format("state {}", state);
  }
}

int slow(const Options& o, Loops& loops, PushBoard& board) {
  auto pub = Publisher::Connect(o.redis);
  if (!pub) {
    std::fprintf(stderr, "%s\n", pub.error().Message().c_str());
    return 2;
  }
  auto known = learnSessionIds(loops);
  if (!known) return 1;
  Session& quiet = *known->at(0);
  Session& reader = *known->at(1);
  const std::int64_t small = static_cast<std::int64_t>(o.rate) * o.duration.count() / 1'000'000'000;
  const std::int64_t bulks = std::max<std::int64_t>(1, o.slowBytes / o.size);
  reader.seen.assign(static_cast<std::size_t>(small), 0);
  std::vector<std::string> bulk;
  for (std::int64_t j = 0; j < bulks; ++j) bulk.push_back(FormatPush("MEMBER_SESSION", quiet.id, bulkPayload(j, o.size)));
  loops.Run(startReaders);

  // Small push i at its time, then the bulk pushes due by then, so that
  // the bulk is spread evenly over the small ones.
  const std::int64_t t0 = MonoNs();
  std::int64_t nextBulk = 0;
  std::vector<std::string> batch;
  for (std::int64_t i = 0; i < small; ++i) {
    sleepUntil(t0 + static_cast<std::int64_t>(static_cast<double>(i) * 1e9 / o.rate));
    batch.clear();
    batch.push_back(FormatPush("MEMBER_SESSION", reader.id, FormatStamp(PushStamp{i, MonoNs(), reader.index})));
    for (; nextBulk < bulks && nextBulk * small <= i * bulks; ++nextBulk) batch.push_back(bulk[static_cast<std::size_t>(nextBulk)]);
    auto heard = pub->PublishAll(o.channel, batch);
    if (!heard) {
      std::fprintf(stderr, "%s\n", heard.error().Message().c_str());
      return 2;
    }
  }
  const std::int64_t publishEnd = MonoNs();
  awaitReceipts(board, small, o.timeout);
  const Stats during = loops.Merged();
  const int state = board.slow.state.load();
  const std::int64_t leftNs = board.slow.leftNs.load();

  board.draining.store(true);
  loops.Run(drainSlow);
  awaitReceipts(board, small, o.timeout);
  loops.Run(closeAll);
  const Stats s = loops.Merged();
  const Drained& d = board.drained;

  fmt::print("published: {} stamped pushes to the reader at {}/s for {:.3f} s, and {} of {} B ({} B) to the "
             "non-reader (SO_RCVBUF {}) in between\n",
             small, o.rate, static_cast<double>(publishEnd - t0) / 1e9, bulks, o.size, bulks * o.size, o.receiveBuffer);
  fmt::print("reader, before the non-reader was read: ");
  reportReceipts(during, small, t0, "not yet delivered");
  fmt::print("reader, after it was read: {} more (latency p50 {}  p99 {}  max {}); in all lost {}, duplicates {}, "
             "out of order {}\n",
             s.received - during.received, Micros(s.late.Quantile(0.5)), Micros(s.late.Quantile(0.99)),
             Micros(s.late.Quantile(1.0)),
             small - s.received, s.duplicates, s.reordered);
  fmt::print("non-reader during the run: {} (at most {} B unread in its receive buffer)\n",
             leftNs ? fmt::format("{} {:.1f} ms after the first PUBLISH", tcpStateName(state),
                                  static_cast<double>(leftNs - t0) / 1e6)
                    : std::string("still ESTABLISHED"),
             board.slow.unreadMax.load());
  fmt::print("non-reader read back: {} bulk pushes ({} B, {} out of order, {} other messages), the last {:.1f} ms after "
             "the first PUBLISH; then {}\n",
             d.pushes, d.bytes, d.outOfOrder, d.other, d.lastNs ? static_cast<double>(d.lastNs - t0) / 1e6 : 0.0,
             d.endedBy);
  reportErrors(s);
  return clean(s) && during.received == small ? 0 : 1;
}

int idle(const Options& o, Loops& loops, const Memory& before, const Memory& afterOpen) {
  loops.Run(startReaders);
  sleepUntil(MonoNs() + o.hold.count());
  const Memory held = o.serverPid > 0 ? ReadMemory(o.serverPid) : Memory{};
  loops.Run(closeAll);
  const Stats s = loops.Merged();
  if (o.serverPid > 0 && s.opened > 0) {
    auto perSession = [&](const Memory& m) {
      return static_cast<double>(m.rssKiB - before.rssKiB) * 1024.0 / static_cast<double>(s.opened);
    };
    fmt::print(
        "server {}: VmRSS {} KiB before, {} KiB with {} sessions open ({:.0f} B per session), {} KiB after {:.1f} s "
        "idle ({:.0f} B per session), peak {} KiB ({:.0f} B per session)\n",
        o.serverPid, before.rssKiB, afterOpen.rssKiB, s.opened, perSession(afterOpen), held.rssKiB,
        static_cast<double>(o.hold.count()) / 1e9, perSession(held), held.hwmKiB,
        perSession(Memory{held.hwmKiB, held.hwmKiB}));
  }
  reportErrors(s);
  return clean(s) ? 0 : 1;
}

// The highest resident memory of `pid` over `d`, sampled every 20 ms.
long peakRss(int pid, std::chrono::nanoseconds d) {
  long peak = -1;
  const std::int64_t end = MonoNs() + d.count();
  do {
    peak = std::max(peak, ReadMemory(pid).rssKiB);
    sleepUntil(MonoNs() + 20'000'000);
  } while (MonoNs() < end);
  return peak;
}

int burst(const Options& o, Loops& loops, const Memory& afterOpen) {
  pinPublisher(o);
  auto pub = Publisher::Connect(o.redis);
  if (!pub) {
    std::fprintf(stderr, "%s\n", pub.error().Message().c_str());
    return 2;
  }
  for (int r = 0; r < o.rounds; ++r) {
    auto n = pub->Publish(o.channel, FormatPush("MEMBER", "member-0", bulkPayload(r, o.size)));
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().Message().c_str());
      return 2;
    }
  }
  const long held = o.serverPid > 0 ? peakRss(o.serverPid, o.hold) : -1;
  loops.Run(closeAll);
  sleepUntil(MonoNs() + o.hold.count());
  const long after = o.serverPid > 0 ? ReadMemory(o.serverPid).rssKiB : -1;
  // A small push after: what the server keeps only until its next message
  // (a reader's buffer grown for the large ones) goes then.
  if (auto n = pub->Publish(o.channel, FormatPush("MEMBER", "member-0", "after")); !n) {
    std::fprintf(stderr, "%s\n", n.error().Message().c_str());
    return 2;
  }
  sleepUntil(MonoNs() + 1'000'000'000);
  const long afterNext = o.serverPid > 0 ? ReadMemory(o.serverPid).rssKiB : -1;
  const Stats s = loops.Merged();
  fmt::print("burst: {} pushes of {} B by member to {} sessions that do not read\n", o.rounds, o.size, s.opened);
  if (o.serverPid > 0) {
    fmt::print("server {}: VmRSS {} KiB with the sessions open, at most {} KiB while they held the pushes (+{:.1f} MB), "
               "{} KiB {:.1f} s after they closed ({:+.1f} % of the start), {} KiB 1 s after one small push more "
               "({:+.1f} %)\n",
               o.serverPid, afterOpen.rssKiB, held, static_cast<double>(held - afterOpen.rssKiB) / 1024.0, after,
               static_cast<double>(o.hold.count()) / 1e9,
               100.0 * static_cast<double>(after - afterOpen.rssKiB) / static_cast<double>(afterOpen.rssKiB), afterNext,
               100.0 * static_cast<double>(afterNext - afterOpen.rssKiB) / static_cast<double>(afterOpen.rssKiB));
  }
  return s.opened == o.connections ? 0 : 1;
}

int run(int argc, char** argv) {
  auto opts = parseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().Message().c_str());
    return 2;
  }
  const Options& o = *opts;
  auto targets = memberTargets(o);
  if (!targets) {
    std::fprintf(stderr, "%s\n", targets.error().Message().c_str());
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  loadgen::RaiseFileLimit();
  Memory before;
  if (o.serverPid > 0) {
    before = ReadMemory(o.serverPid);
    if (before.rssKiB < 0) {
      std::fprintf(stderr, "no process %d to measure\n", o.serverPid);
      return 2;
    }
  }
  PushBoard board(o.mode == Mode::fanout ? o.rounds : 0);
  Loops loops(o, *targets, board);
  loops.Run(dialAll);
  const Memory afterOpen = o.serverPid > 0 ? ReadMemory(o.serverPid) : Memory{};
  reportOpen(loops.Merged(), loops.Sources());
  std::fflush(stdout);
  int status = 0;
  switch (o.mode) {
    case Mode::relay:
      status = relay(o, loops);
      loops.Run(closeAll);
      break;
    case Mode::fanout:
      status = fanout(o, loops, board);
      break;
    case Mode::pushrate:
    case Mode::stream:
      status = stream(o, loops, board);
      break;
    case Mode::slow:
      status = slow(o, loops, board);
      break;
    case Mode::idle:
      status = idle(o, loops, before, afterOpen);
      break;
    case Mode::burst:
      status = burst(o, loops, afterOpen);
      break;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace qf::bench::gateway_load

int main(int argc, char** argv) { return qf::bench::gateway_load::run(argc, argv); }
