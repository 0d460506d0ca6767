// gateway-load: member sessions against the gateway's "/webapp" path, with
// tokens signed by the gateway's private key. Four modes:
//   relay     JSON-RPC demo.echo calls with a fixed number in flight per
//             connection, every answer checked against its request;
//   fanout    one PUBLISH addressed by member to every open session of that
//             member, timed from the PUBLISH to the last receipt;
//   pushrate  PUBLISHes addressed by session id at a fixed rate, each
//             payload stamped with its publish time;
//   idle      sessions held open, the server's resident memory per session.
#include <fmt/format.h>
#include <hiredis/hiredis.h>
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
#include "lib/util/jwt/jwt.hpp"

namespace qf::bench::gateway_load {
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

struct Stats : loadgen::ConnStats {
  std::int64_t badAnswers = 0, answers = 0;

  void Merge(const Stats& o) {
    ConnStats::Merge(o);
    badAnswers += o.badAnswers;
    answers += o.answers;
  }
};

// What the push receivers on every loop report to the publisher.
struct PushBoard {
  PushBoard(int rounds, std::int64_t messages)
      : fanoutCount(static_cast<std::size_t>(rounds)),
        fanoutLastNs(static_cast<std::size_t>(rounds)),
        seen(static_cast<std::size_t>(messages)) {}
  std::vector<std::atomic<std::int64_t>> fanoutCount, fanoutLastNs;
  std::vector<std::atomic<std::uint8_t>> seen;  // pushrate: per sequence number
  std::atomic<std::int64_t> received{0}, duplicates{0}, lastReceiptNs{0};
};

void storeMax(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load();
  while (cur < v && !a.compare_exchange_weak(cur, v)) {
  }
}

struct Session {
  std::shared_ptr<socket::SocketConn> conn;
  std::int64_t index = 0;  // over all loops: session i belongs to member-(i % members)
  std::string id;          // the gateway's session id, once learnt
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
  const DialSettings settings{w.opts.timeout, false, w.opts.portLow, w.opts.portHigh};
  while (next < w.assigned.size()) {
    const std::int64_t index = w.assigned[next++];
    ++w.stats.attempted;
    const Target& t = w.targets[static_cast<std::size_t>(index % w.opts.members)];
    auto d = co_await DialOne(t, settings, w.src);
    if (d.conn) {
      ++w.stats.opened;
      w.sessions.push_back(Session{std::move(d.conn), index, {}});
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
      for (auto& s : w.sessions) s.conn->Close();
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
  std::vector<std::int64_t> sentAt(static_cast<std::size_t>(inflight));
  std::int64_t sent = 0, answered = 0;
  auto canSend = [&] {
    if (w.closing) return false;
    if (calls > 0) return sent < calls;
    return MonoNs() < w.stopAt;
  };
  auto send = [&]() -> asio::awaitable<bool> {
    const std::int64_t id = sent + 1;
    const std::string request = FormatRequest("demo.echo", echoParam(s.index, id, w.opts.size), id);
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
    auto checked = CheckEchoAnswer(r.data, id, echoParam(s.index, id, w.opts.size));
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

void receivePush(Worker& w, const Session& s, const std::string& data, std::int64_t now) {
  PushBoard& b = w.board;
  if (w.opts.mode == Mode::fanout) {
    int round = -1;
    if (std::sscanf(data.c_str(), "fanout %d", &round) != 1 || round < 0 ||
        round >= static_cast<int>(b.fanoutCount.size()) || data != fmt::format("fanout {}", round)) {
      ++w.stats.badAnswers;
      w.stats.note(fmt::format("unexpected push {:?}", data.substr(0, 100)));
      return;
    }
    storeMax(b.fanoutLastNs[static_cast<std::size_t>(round)], now);
    b.fanoutCount[static_cast<std::size_t>(round)].fetch_add(1);
    return;
  }
  auto stamp = ParseStamp(data);
  if (!stamp || stamp->seq >= static_cast<std::int64_t>(b.seen.size())) {
    ++w.stats.badAnswers;
    w.stats.note(fmt::format("unexpected push {:?}", data.substr(0, 100)));
    return;
  }
  if (stamp->session != s.index) {
    ++w.stats.badAnswers;
    w.stats.note(fmt::format("push {} for session {} arrived at session {}", stamp->seq, stamp->session, s.index));
  }
  if (b.seen[static_cast<std::size_t>(stamp->seq)].exchange(1) != 0) {
    b.duplicates.fetch_add(1);
    return;
  }
  w.stats.hist.Record(static_cast<std::uint64_t>(now - stamp->publishedNs));
  storeMax(b.lastReceiptNs, now);
  b.received.fetch_add(1);
}

// Reads for as long as the session is held: pushes are checked, and the
// server's pings are answered inside ReadMessage.
asio::awaitable<void> reader(Worker& w, Session& s) {
  for (;;) {
    auto r = co_await s.conn->ReadMessage();
    if (r.err) {
      if (!w.closing) {
        ++w.stats.readErrors;
        w.stats.note("read: " + r.err.Message());
      }
      break;
    }
    if (w.opts.mode == Mode::idle) {
      ++w.stats.badAnswers;
      w.stats.note(fmt::format("unexpected message on an idle session: {:?}", r.data.substr(0, 100)));
      continue;
    }
    receivePush(w, s, r.data, MonoNs());
  }
  w.readers.Done();
}

asio::awaitable<void> startReaders(Worker& w) {
  w.readers.Add(static_cast<int>(w.sessions.size()));
  for (auto& s : w.sessions) asio::co_spawn(w.io, reader(w, s), asio::detached);
  co_return;
}

asio::awaitable<void> closeAll(Worker& w) {
  w.closing = true;
  const std::string payload = socket::FormatCloseMessage(socket::CloseNormalClosure, "");
  for (auto& s : w.sessions) {
    co_await s.conn->WriteControl(socket::CloseMessage, payload, net::Clock::now() + std::chrono::seconds(1));
    s.conn->Close();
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
  std::vector<const Session*> Sessions() const {
    std::vector<const Session*> all;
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
    auto* r = static_cast<redisReply*>(redisCommand(c_.get(), "PUBLISH %b %b", channel.data(), channel.size(),
                                                    message.data(), message.size()));
    if (!r) return Errorf("PUBLISH: {}", c_->errstr);
    std::unique_ptr<redisReply, decltype(&freeReplyObject)> hold(r, freeReplyObject);
    if (r->type != REDIS_REPLY_INTEGER) return Errorf("PUBLISH: unexpected reply type {}", r->type);
    return r->integer;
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
    claims["sub"] = fmt::format("member-{}", m);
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

int pushrate(const Options& o, Loops& loops, PushBoard& board) {
  auto pub = Publisher::Connect(o.redis);
  if (!pub) {
    std::fprintf(stderr, "%s\n", pub.error().Message().c_str());
    return 2;
  }
  loops.Run(learnPhase);
  std::vector<const Session*> known;
  for (const Session* s : loops.Sessions())
    if (!s->id.empty()) known.push_back(s);
  const Stats learnt = loops.Merged();
  fmt::print("session ids learnt: {} of {} sessions\n", known.size(), learnt.opened);
  if (known.empty()) {
    reportErrors(learnt);
    return 1;
  }
  loops.ResetStats();
  loops.Run(startReaders);
  const auto messages = static_cast<std::int64_t>(board.seen.size());
  const std::int64_t t0 = MonoNs();
  for (std::int64_t i = 0; i < messages; ++i) {
    sleepUntil(t0 + i * 1'000'000'000 / o.rate);
    const Session& to = *known[static_cast<std::size_t>(i) % known.size()];
    const std::string payload = FormatStamp(PushStamp{i, MonoNs(), to.index});
    auto n = pub->Publish(o.channel, FormatPush("MEMBER_SESSION", to.id, payload));
    if (!n) {
      std::fprintf(stderr, "%s\n", n.error().Message().c_str());
      return 2;
    }
  }
  const std::int64_t publishEnd = MonoNs();
  while (board.received.load() < messages && MonoNs() - publishEnd < o.timeout.count()) sleepUntil(MonoNs() + 1'000'000);
  loops.Run(closeAll);
  const Stats s = loops.Merged();
  const std::int64_t received = board.received.load();
  const double pubS = static_cast<double>(publishEnd - t0) / 1e9;
  const double recvS = static_cast<double>(board.lastReceiptNs.load() - t0) / 1e9;
  fmt::print("published: {} in {:.3f} s ({:.0f}/s, asked {}/s) by session id over {} sessions\n", messages, pubS,
             static_cast<double>(messages) / pubS, o.rate, known.size());
  fmt::print("received: {} ({:.0f}/s from the first PUBLISH to the last receipt), lost {}, duplicates {}\n", received,
             recvS > 0 ? static_cast<double>(received) / recvS : 0.0, messages - received, board.duplicates.load());
  fmt::print("latency PUBLISH -> receipt: p50 {}  p90 {}  p99 {}  max {}\n", Micros(s.hist.Quantile(0.5)),
             Micros(s.hist.Quantile(0.9)), Micros(s.hist.Quantile(0.99)), Micros(s.hist.Quantile(1.0)));
  reportErrors(s);
  return clean(s) && received == messages && board.duplicates.load() == 0 ? 0 : 1;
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
        "idle ({:.0f} B per session), peak {} KiB\n",
        o.serverPid, before.rssKiB, afterOpen.rssKiB, s.opened, perSession(afterOpen), held.rssKiB,
        static_cast<double>(o.hold.count()) / 1e9, perSession(held), held.hwmKiB);
  }
  reportErrors(s);
  return clean(s) ? 0 : 1;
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
  const std::int64_t messages =
      o.mode == Mode::pushrate ? static_cast<std::int64_t>(o.rate) * o.duration.count() / 1'000'000'000 : 0;
  PushBoard board(o.mode == Mode::fanout ? o.rounds : 0, messages);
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
      status = pushrate(o, loops, board);
      break;
    case Mode::idle:
      status = idle(o, loops, before, afterOpen);
      break;
  }
  std::fflush(stdout);
  return status;
}

}  // namespace
}  // namespace qf::bench::gateway_load

int main(int argc, char** argv) { return qf::bench::gateway_load::run(argc, argv); }
