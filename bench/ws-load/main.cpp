// ws-load: opens many WebSocket connections to a server (our own client mode
// of SocketConn), sends messages with a fixed number in flight per
// connection, and prints how many connections opened, messages/s, reply
// latency percentiles and errors. Optionally holds the connections idle and
// reports a server process's resident memory before and after opening.
#include <fmt/format.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/loadgen/dial.hpp"
#include "bench/loadgen/histogram.hpp"
#include "bench/loadgen/stats.hpp"
#include "bench/loadgen/process.hpp"
#include "bench/ws-load/options.hpp"
#include "lib/asio/asio.hpp"
#include "lib/net/tcp-conn.hpp"
#include "lib/net/tls-context.hpp"
#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/client/client.hpp"
#include "lib/server/socket/conn.hpp"

namespace qf::bench::ws_load {
namespace {

namespace socket = qf::server::socket;
using loadgen::DialFailure;
using loadgen::DialOne;
using loadgen::DialSettings;
using loadgen::Histogram;
using loadgen::Memory;
using loadgen::Micros;
using loadgen::MonoNs;
using loadgen::ParseTarget;
using loadgen::RaiseFileLimit;
using loadgen::ReadMemory;
using loadgen::SourceAddresses;
using loadgen::Target;
using loadgen::WaitGroup;
using asio::use_awaitable;
// Makes an awaited operation return its error code as a value, so a timer wait that is cancelled
// doesn't throw out of the coroutine.
constexpr auto as_tuple = asio::as_tuple(use_awaitable);

// Adds this tool's own counters to the shared ones, and the text form in which a child process
// hands its results to the parent: Encode writes lines, DecodeLine takes them one at a time.
struct Stats : loadgen::ConnStats {
  std::int64_t mismatches = 0, received = 0, sent = 0;
  std::int64_t sources = 0;  // source addresses dials moved through

  // Hides the base's Merge, which is not virtual, so the shared counters have to be merged by the
  // explicit call.
  void Merge(const Stats& o) {
    ConnStats::Merge(o);
    mismatches += o.mismatches;
    received += o.received;
    sent += o.sent;
    sources += o.sources;
  }

  // The order of the numbers is the format: DecodeLine reads them back by position, so a new field
  // must be added in both places and to the count of 14.
  std::string Encode() const {
    std::string s = fmt::format("STAT {} {} {} {} {} {} {} {} {} {} {} {} {} {}\nHIST {}\n", attempted, opened,
                                dialErrors, handshakeErrors, readErrors, writeErrors, mismatches, received, sent,
                                openStart, openEnd, runStart, runEnd, sources, hist.Encode());
    for (const auto& e : errors) {
      std::string line = e;
      // A line break inside an error text would end the line early, and the rest would be read as
      // a line of its own.
      std::replace(line.begin(), line.end(), '\n', ' ');
      s += "ERR " + line + "\n";
    }
    return s;
  }

  bool DecodeLine(const std::string& line) {
    if (line.rfind("STAT ", 0) == 0) {
      // Skips the five characters of the prefix and succeeds only if all 14 numbers were
      // converted.
      return std::sscanf(line.c_str() + 5, "%ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld %ld", &attempted,
                         &opened, &dialErrors, &handshakeErrors, &readErrors, &writeErrors, &mismatches, &received,
                         &sent, &openStart, &openEnd, &runStart, &runEnd, &sources) == 14;
    }
    // Decode adds to the counts already there, so a histogram must be fed in only once per Stats.
    if (line.rfind("HIST ", 0) == 0) return hist.Decode(line.substr(5));
    if (line.rfind("ERR ", 0) == 0) {
      note(line.substr(4));
      return true;
    }
    return false;
  }
};

// One event loop with its share of the connections. While a phase runs, the coroutines on this
// loop's single thread are what changes the counters, lists and flags here, so they need no lock.
struct Worker {
  Worker(const Options& o, const Target& t, net::SslCtxPtr c, SourceAddresses& s, int n)
      : opts(o), target(t), tls(std::move(c)), src(s), assigned(n) {}
  // Declared before conns and readers, so it is built before readers asks for its executor and
  // destroyed after both.
  asio::io_context io{1};
  const Options& opts;
  const Target& target;
  net::SslCtxPtr tls;
  SourceAddresses& src;
  int assigned;
  Stats stats;
  std::vector<std::shared_ptr<socket::SocketConn>> conns;
  std::int64_t stopAt = 0;  // no new messages after this; 0: no limit
  bool closing = false;
  WaitGroup readers{io.get_executor()};  // the idle readers of the hold
};

asio::awaitable<void> dialer(Worker& w, int& next, WaitGroup& wg) {
  DialSettings settings{w.opts.timeout, w.opts.compression, w.opts.portLow, w.opts.portHigh};
  settings.tls = w.tls;
  while (next < w.assigned) {
    ++next;
    ++w.stats.attempted;
    auto d = co_await DialOne(w.target, settings, w.src);
    if (d.conn) {
      ++w.stats.opened;
      if (w.opts.churn)
        (void)d.conn->Close();  // churn: opened only to be closed
      else
        w.conns.push_back(std::move(d.conn));
    } else {
      ++(d.failure == DialFailure::dial ? w.stats.dialErrors : w.stats.handshakeErrors);
      w.stats.note(d.why);
    }
  }
  wg.Done();
}

// Opens the worker's share with at most dialConcurrency dials pending. The counter and the wait
// group live in this frame, which is why it must wait for the dialers before it returns.
asio::awaitable<void> dialAll(Worker& w) {
  w.stats.openStart = MonoNs();
  WaitGroup wg(co_await asio::this_coro::executor);
  int next = 0;
  const int n = std::min(w.opts.dialConcurrency, w.assigned);
  wg.Add(n);
  for (int i = 0; i < n; ++i) asio::co_spawn(w.io, dialer(w, next, wg), asio::detached);
  co_await wg.Wait();
  w.stats.openEnd = MonoNs();
}

// The sequence number in a payload's first 16 bytes (hex), so that every
// reply can be checked against the message it answers.
void stamp(std::string& payload, std::uint64_t seq) {
  static constexpr char hex[] = "0123456789abcdef";
  // A payload too short for the number stays unstamped; its replies are then compared by type and
  // content alone, without telling one message from another.
  if (payload.size() < 16) return;
  // The highest four bits come first: 26 is 0x1a, so the 16 characters end in "1a" after fourteen
  // zeros.
  for (int i = 0; i < 16; ++i) payload[static_cast<std::size_t>(i)] = hex[(seq >> (60 - 4 * i)) & 15];
}

// Drives one connection: it fills the window of unanswered messages, then sends one more for each
// reply. Replies must come back in sending order, since a reply is matched to its message by
// count. The window size serves as a divisor, so it must be at least 1.
class ConnRun {
 public:
  ConnRun(Worker& w, std::shared_ptr<socket::SocketConn> c)
      : w_(w),
        c_(std::move(c)),
        type_(w.opts.binary ? socket::BinaryMessage : socket::TextMessage),
        sentAt_(static_cast<std::size_t>(w.opts.inflight)) {
    // Text that compresses like typical JSON traffic does, not like noise.
    static constexpr std::string_view pattern =
        "{\"jsonrpc\":\"2.0\",\"method\":\"echo\",\"params\":[\"abc\"],\"id\":1}";
    payload_.resize(static_cast<std::size_t>(w.opts.size));
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = pattern[i % pattern.size()];
    expected_ = payload_;
    // A message count takes precedence; a duration alone leaves the count open and lets stopAt end
    // the run; with neither the limit is 0 and nothing is sent.
    limit_ = w.opts.messages > 0 ? w.opts.messages
                                 : (w.opts.duration.count() > 0 ? std::numeric_limits<std::int64_t>::max() : 0);
  }

  asio::awaitable<void> Run() {
    // Fills the window before the first read, stopping early if the limit or the time runs out
    // first.
    while (sent_ - received_ < w_.opts.inflight && canSend())
      if (!co_await sendOne()) co_return;
    // Goes on until every sent message is answered, also after sending has stopped, so the last
    // replies are counted too.
    while (received_ < sent_) {
      auto r = co_await c_->ReadMessage();
      if (r.err) {
        ++w_.stats.readErrors;
        w_.stats.note("read: " + r.err.Message());
        co_return;
      }
      // Taken before the comparison, so that checking the reply doesn't count as latency.
      const std::int64_t now = MonoNs();
      w_.stats.hist.Record(
          static_cast<std::uint64_t>(now - sentAt_[static_cast<std::size_t>(received_ % w_.opts.inflight)]));
      // Puts the number this reply should carry into the expected text; the rest of the payload is
      // the same for all messages.
      stamp(expected_, static_cast<std::uint64_t>(received_));
      // A wrong reply is counted and the run goes on, unlike a read error, which ends this
      // connection's run.
      if (r.messageType != type_ || r.data != expected_) {
        ++w_.stats.mismatches;
        w_.stats.note(fmt::format("reply {} differs from its message (type {}, {} bytes)", received_, r.messageType,
                                  r.data.size()));
      }
      ++received_;
      ++w_.stats.received;
      w_.stats.runEnd = now;
      // received_ has already grown, so the new message may reuse the time slot just read. With a
      // window of 4, message 4 goes into slot 0 only after reply 0 has been recorded.
      if (canSend() && !co_await sendOne()) co_return;
    }
  }

 private:
  // stopAt ends the sending only; replies still outstanding are awaited by Run.
  bool canSend() const { return sent_ < limit_ && !w_.closing && (w_.stopAt == 0 || MonoNs() < w_.stopAt); }

  asio::awaitable<bool> sendOne() {
    stamp(payload_, static_cast<std::uint64_t>(sent_));
    // Set before the write, so the latency includes the time the write itself takes.
    sentAt_[static_cast<std::size_t>(sent_ % w_.opts.inflight)] = MonoNs();
    if (auto err = co_await c_->WriteMessage(type_, payload_)) {
      ++w_.stats.writeErrors;
      w_.stats.note("write: " + err.Message());
      co_return false;
    }
    ++sent_;
    ++w_.stats.sent;
    co_return true;
  }

  Worker& w_;
  std::shared_ptr<socket::SocketConn> c_;
  int type_;
  std::string payload_, expected_;
  std::vector<std::int64_t> sentAt_;
  std::int64_t limit_ = 0, sent_ = 0, received_ = 0;
};

// The run lives in this coroutine's frame, and Run returns on errors as well as at its end, so
// Done is reached and runAll doesn't wait for ever.
asio::awaitable<void> runOne(Worker& w, std::shared_ptr<socket::SocketConn> c, WaitGroup& wg) {
  ConnRun run(w, std::move(c));
  co_await run.Run();
  wg.Done();
}

// Ends a run that stopped making progress: every connection is closed, so
// that its pending read fails instead of waiting for ever.
asio::awaitable<void> watchdog(Worker& w, bool& finished) {
  asio::steady_timer t(co_await asio::this_coro::executor);
  std::int64_t last = -1, lastChange = MonoNs();
  while (!finished) {
    t.expires_after(std::chrono::milliseconds(200));
    co_await t.async_wait(as_tuple);
    if (w.stats.received != last) {
      last = w.stats.received;
      lastChange = MonoNs();
    } else if (!finished && MonoNs() - lastChange > w.opts.timeout.count()) {
      w.stats.note("no reply within the time-out; closing");
      for (auto& c : w.conns) (void)c->Close();  // the run is over: only the figures count
      co_return;
    }
  }
}

asio::awaitable<void> runAll(Worker& w) {
  w.stats.runStart = MonoNs();
  // Each reply moves runEnd on; without any reply the run lasts 0 seconds, and report then prints
  // a rate of 0 instead of dividing.
  w.stats.runEnd = w.stats.runStart;
  if (w.opts.duration.count() > 0) w.stopAt = w.stats.runStart + w.opts.duration.count();
  WaitGroup wg(co_await asio::this_coro::executor);
  // Added in full before the first spawn, so the count can't reach zero while connections are
  // still being started.
  wg.Add(static_cast<int>(w.conns.size()));
  auto finished = std::make_shared<bool>(false);
  // The watchdog can wake up to about 200 ms after this coroutine has ended, so its flag is shared
  // and held in the wrapper's frame. The lambda captures nothing, because the closure is gone by
  // the time the coroutine resumes.
  asio::co_spawn(
      w.io, [](Worker& w, std::shared_ptr<bool> f) -> asio::awaitable<void> { co_await watchdog(w, *f); }(w, finished),
      asio::detached);
  for (auto& c : w.conns) asio::co_spawn(w.io, runOne(w, c, wg), asio::detached);
  co_await wg.Wait();
  *finished = true;
}

// Reads while a connection is held, so that the server's pings are answered.
asio::awaitable<void> idleRead(Worker& w, std::shared_ptr<socket::SocketConn> c, WaitGroup& wg) {
  for (;;) {
    // A message that arrives during the hold is read and dropped.
    auto r = co_await c->ReadMessage();
    if (r.err) {
      // Once closeAll has begun, a failing read is the expected end and not an error.
      if (!w.closing) {
        ++w.stats.readErrors;
        w.stats.note("idle read: " + r.err.Message());
      }
      break;
    }
  }
  wg.Done();
}

// Starts one reader per connection and waits out the hold. The readers keep running after this
// returns; closeAll ends them and waits for them through w.readers.
asio::awaitable<void> hold(Worker& w) {
  auto ex = co_await asio::this_coro::executor;
  if (w.opts.hold.count() <= 0) co_return;
  w.readers.Add(static_cast<int>(w.conns.size()));
  for (auto& c : w.conns) asio::co_spawn(w.io, idleRead(w, c, w.readers), asio::detached);
  asio::steady_timer t(ex);
  t.expires_after(w.opts.hold);
  co_await t.async_wait(as_tuple);
}

asio::awaitable<void> closeAll(Worker& w) {
  w.closing = true;
  const std::string payload = socket::FormatCloseMessage(socket::CloseNormalClosure, "");
  for (auto& c : w.conns) {
    // Best effort: the run is over, only the figures count.
    (void)co_await c->WriteControl(socket::CloseMessage, payload, net::Clock::now() + std::chrono::seconds(1));
    (void)c->Close();
  }
  co_await w.readers.Wait();
  w.conns.clear();
}

// One process's share: `n` connections over opts.threads loops. `onOpen`
// runs once every connection of this process is open (or failed), `onHeld`
// at the end of the hold, before the connections close.
Stats runProcess(const Options& opts, const Target& target, const net::SslCtxPtr& tls, int n,
                 std::uint32_t firstSource, const std::function<void(const Stats&)>& onOpen,
                 const std::function<void()>& onHeld = [] {}) {
  SourceAddresses src(firstSource);
  // Never more loops than connections. With 10 connections and 4 threads the shares are 3, 3, 2
  // and 2; with 0 connections there are no workers, and each phase ends at once.
  const int threads = std::min(opts.threads, n);
  std::vector<std::unique_ptr<Worker>> workers;
  for (int i = 0; i < threads; ++i)
    workers.push_back(std::make_unique<Worker>(opts, target, tls, src, n / threads + (i < n % threads)));

  std::vector<std::thread> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& w : workers) {
    // Keeps run() from returning while a loop has nothing to do between two phases.
    guards.push_back(asio::make_work_guard(w->io));
    pool.emplace_back([&io = w->io] { io.run(); });
  }
  // Runs one coroutine on each loop and blocks until all have ended, so a phase starts only when
  // the one before is complete on every worker.
  auto phase = [&](asio::awaitable<void> (*f)(Worker&)) {
    std::latch done(static_cast<std::ptrdiff_t>(workers.size()));
    for (auto& w : workers) {
      asio::co_spawn(w->io, f(*w), [&done](std::exception_ptr e) {
        // An exception is printed here and the latch still counted down; otherwise the wait below
        // would never end.
        if (e) {
          try {
            std::rethrow_exception(e);
          } catch (const std::exception& x) {
            std::fprintf(stderr, "ws-load: %s\n", x.what());
          }
        }
        done.count_down();
      });
    }
    done.wait();
  };
  // Reads the workers' statistics from the calling thread without a lock, so it may be called only
  // after a phase or after the join; the latch or the join makes the loops' writes visible.
  auto merged = [&] {
    Stats s;
    for (auto& w : workers) s.Merge(w->stats);
    return s;
  };

  phase(dialAll);
  onOpen(merged());
  phase(runAll);
  phase(hold);
  onHeld();
  phase(closeAll);
  // Without the guards each run() returns once its last work is done, which includes a watchdog's
  // remaining timer.
  guards.clear();
  for (auto& t : pool) t.join();
  Stats s = merged();
  s.sources = target.loopback ? src.Used() : 0;
  return s;
}

void report(const Options& o, const Stats& s, const Memory& before, const Memory& afterOpen, const Memory& held,
            int serverPid) {
  const double openS = s.openEnd > s.openStart ? static_cast<double>(s.openEnd - s.openStart) / 1e9 : 0;
  fmt::print("connections opened: {} of {} in {:.3f} s ({:.0f}/s)", s.opened, s.attempted, openS,
             openS > 0 ? static_cast<double>(s.opened) / openS : 0.0);
  if (s.sources > 0) fmt::print(", from {} source address{}", s.sources, s.sources == 1 ? "" : "es");
  fmt::print("\n");
  if (s.sent > 0) {
    const double runS = static_cast<double>(s.runEnd - s.runStart) / 1e9;
    fmt::print("messages: {} sent, {} replies in {:.3f} s: {:.0f} messages/s ({} B, {} in flight, compression {})\n",
               s.sent, s.received, runS, runS > 0 ? static_cast<double>(s.received) / runS : 0.0, o.size, o.inflight,
               o.compression ? "on" : "off");
    // Quantile gives the upper edge of a bucket, for the maximum too: a longest latency of 1000 ns
    // falls into the bucket that ends at 1007 ns.
    fmt::print("latency: p50 {}  p99 {}  p99.9 {}  max {}\n", Micros(s.hist.Quantile(0.5)),
               Micros(s.hist.Quantile(0.99)), Micros(s.hist.Quantile(0.999)), Micros(s.hist.Quantile(1.0)));
  }
  fmt::print("errors: dial {}, handshake {}, read {}, write {}, mismatched replies {}\n", s.dialErrors,
             s.handshakeErrors, s.readErrors, s.writeErrors, s.mismatches);
  for (const auto& e : s.errors) fmt::print("  e.g. {}\n", e);
  if (serverPid > 0) {
    const Memory end = ReadMemory(serverPid);
    // Growth since before the opening, spread over the opened connections: 10000 KiB before and
    // 30000 KiB now with 1000 open gives 20480 B each.
    auto perConn = [&](long kib) {
      return s.opened > 0 ? static_cast<double>(kib - before.rssKiB) * 1024.0 / static_cast<double>(s.opened) : 0.0;
    };
    fmt::print(
        "server {}: VmRSS {} KiB before, {} KiB with {} open (+{} KiB, {:.0f} B per connection), "
        "{} KiB at the end, peak {} KiB\n",
        serverPid, before.rssKiB, afterOpen.rssKiB, s.opened, afterOpen.rssKiB - before.rssKiB,
        perConn(afterOpen.rssKiB), end.rssKiB, end.hwmKiB);
    // The peak before the connections closed: a fresh server's peak of the
    // opening (closing them makes its own).
    if (held.rssKiB >= 0)
      fmt::print("server {}: after the {:.1f} s hold VmRSS {} KiB ({:.0f} B per connection), peak so far {} KiB "
                 "({:.0f} B per connection)\n",
                 serverPid, static_cast<double>(o.hold.count()) / 1e9, held.rssKiB, perConn(held.rssKiB),
                 held.hwmKiB, perConn(held.hwmKiB));
  }
  std::fflush(stdout);
}

// Repeats the call because a pipe may take only part of the text or a signal may interrupt it.
bool writeAll(int fd, const std::string& s) {
  std::size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Several processes: each child reports "OPEN" once its connections are
// open and its statistics at the end, one line each, on its own pipe.
int runChildren(const Options& o, const Target& target, const net::SslCtxPtr& tls, Memory& before,
                Memory& afterOpen) {
  struct child {
    pid_t pid = -1;
    int fd = -1;
    std::string buf;
    bool open = false, eof = false;
    Stats stats;
  };
  std::vector<child> kids(static_cast<std::size_t>(o.procs));
  for (int i = 0; i < o.procs; ++i) {
    int p[2];
    if (pipe(p) != 0) {
      std::perror("pipe");
      return 1;
    }
    // The remainder goes to the first processes: 10 connections over 3 processes make 4, 3 and 3.
    const int share = o.connections / o.procs + (i < o.connections % o.procs);
    // Output still in the buffer would be copied by fork and printed by both processes.
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid < 0) {
      std::perror("fork");
      return 1;
    }
    if (pid == 0) {
      ::close(p[0]);
      // The child has inherited the parent's read ends of the earlier pipes and has no use for
      // them.
      for (int j = 0; j < i; ++j) ::close(kids[static_cast<std::size_t>(j)].fd);
      // Each process starts on source addresses of its own (127.i.0.1 on).
      auto s = runProcess(o, target, tls, share, 1u + (static_cast<std::uint32_t>(i) << 16),
                          [fd = p[1]](const Stats&) { writeAll(fd, "OPEN\n"); });
      writeAll(p[1], s.Encode() + "DONE\n");
      std::fflush(stdout);
      // Ends the child without the exit handlers and static destructors it inherited from the
      // parent.
      _exit(0);
    }
    ::close(p[1]);
    // The parent has just closed its write end, before the next fork can copy it, so the end of
    // this child shows as end of file on its pipe.
    kids[static_cast<std::size_t>(i)].pid = pid;
    kids[static_cast<std::size_t>(i)].fd = p[0];
  }
  bool measured = false;
  for (;;) {
    // Rebuilt each round from the pipes still open; the loop ends when none is left.
    std::vector<pollfd> fds;
    for (auto& k : kids)
      if (!k.eof) fds.push_back(pollfd{k.fd, POLLIN, 0});
    if (fds.empty()) break;
    if (poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      std::perror("poll");
      return 1;
    }
    for (auto& k : kids) {
      if (k.eof) continue;
      pollfd* f = nullptr;
      for (auto& x : fds)
        if (x.fd == k.fd) f = &x;
      // A hang-up also leads to a read, because the pipe may still hold data; end of file is
      // recognised by the read returning 0.
      if (!f || !(f->revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char tmp[65536];
      ssize_t n = ::read(k.fd, tmp, sizeof tmp);
      if (n <= 0) {
        k.eof = true;
        ::close(k.fd);
        continue;
      }
      k.buf.append(tmp, static_cast<std::size_t>(n));
      std::size_t nl;
      // A read can end in the middle of a line, so the unfinished rest stays in buf until more
      // arrives.
      while ((nl = k.buf.find('\n')) != std::string::npos) {
        std::string line = k.buf.substr(0, nl);
        k.buf.erase(0, nl + 1);
        if (line == "OPEN")
          k.open = true;
        else if (line != "DONE")
          k.stats.DecodeLine(line);
      }
    }
    // Measures the server once, as soon as each child has reported its opening. A child that ended
    // early counts as well, so it can't prevent the measurement.
    if (!measured && std::all_of(kids.begin(), kids.end(), [](const child& k) { return k.open || k.eof; })) {
      measured = true;
      if (o.serverPid > 0) afterOpen = ReadMemory(o.serverPid);
    }
  }
  Stats total;
  int failed = 0;
  for (auto& k : kids) {
    int status = 0;
    waitpid(k.pid, &status, 0);
    // Counts a child that was killed by a signal as well as one that returned a non-zero status.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    total.Merge(k.stats);
  }
  if (failed) total.note(fmt::format("{} load processes failed", failed));
  // The empty Memory holds -1, so report leaves out the line about the hold.
  report(o, total, before, afterOpen, Memory{}, o.serverPid);
  // Failed dials and handshakes show up as opened being less than attempted.
  const bool clean =
      total.opened == total.attempted && total.readErrors == 0 && total.writeErrors == 0 && total.mismatches == 0;
  return failed || !clean ? 1 : 0;
}

// Returns 2 when the options, the target, the TLS set-up or the server process to measure are
// unusable, 1 when the load ran with errors, and 0 otherwise.
int run(int argc, char** argv) {
  auto opts = parseOptions(argc, argv);
  if (!opts) {
    std::fprintf(stderr, "%s\n", opts.error().Message().c_str());
    return 2;
  }
  auto target = ParseTarget(opts->url);
  if (!target) {
    std::fprintf(stderr, "%s\n", target.error().Message().c_str());
    return 2;
  }
  net::SslCtxPtr tls;
  if (target->tls) {
    auto ctx = net::NewTlsClientContext({opts->caFile, opts->insecure});
    if (!ctx) {
      std::fprintf(stderr, "%s\n", ctx.error().Message().c_str());
      return 2;
    }
    tls = std::move(*ctx);
  }
  // Writing to a connection the peer has closed then returns an error that can be counted, instead
  // of ending the process. This and the file limit are set before any fork, so the children
  // inherit them.
  std::signal(SIGPIPE, SIG_IGN);
  RaiseFileLimit();
  Memory before, afterOpen;
  if (opts->serverPid > 0) {
    // Has to be read before the first connection opens, as report subtracts it from the later
    // readings. A value of -1 means that no figure was found for that process.
    before = ReadMemory(opts->serverPid);
    if (before.rssKiB < 0) {
      std::fprintf(stderr, "no process %d to measure\n", opts->serverPid);
      return 2;
    }
  }
  if (opts->procs > 1) return runChildren(*opts, *target, tls, before, afterOpen);
  Memory held;
  auto s = runProcess(
      *opts, *target, tls, opts->connections, 1,
      [&](const Stats&) {
        // Runs on the main thread between opening and sending, so the reading shows the server
        // with its connections open and no message sent yet.
        if (opts->serverPid > 0) afterOpen = ReadMemory(opts->serverPid);
      },
      [&] {
        // Without a hold the value stays at -1, and report prints no line for it.
        if (opts->serverPid > 0 && opts->hold.count() > 0) held = ReadMemory(opts->serverPid);
      });
  report(*opts, s, before, afterOpen, held, opts->serverPid);
  const bool clean = s.opened == s.attempted && s.readErrors == 0 && s.writeErrors == 0 && s.mismatches == 0;
  return clean ? 0 : 1;
}

}  // namespace
}  // namespace qf::bench::ws_load

int main(int argc, char** argv) { return qf::bench::ws_load::run(argc, argv); }
