// ws-client: a command-line WebSocket client on our own connection in
// client mode.
//
//   ws-client [-compression] [-wait SECONDS] [-ca FILE | -insecure] URL
//
// A wss:// URL is verified against the system's CA certificates, or the
// PEM certificates of -ca; -insecure verifies nothing.
// Sends each line of standard input as one text message and prints every
// message that arrives on a line of its own on standard output. When the
// server closes, its close code and reason go to standard error. At the end
// of input it keeps printing until nothing has arrived for -wait seconds
// (default 0.5: answers to the last lines still come through), then sends
// close 1000 and waits up to 2 s for the server's close.
//
// Exit status: 0 at the end of input or after the server closed with 1000
// or 1001; 1 when the connection cannot be made, breaks, or the server
// closes with another code; 2 for a bad command line.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "lib/asio/asio.hpp"
#include "lib/server/socket/client/client.hpp"
#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/conn.hpp"
#include "lib/util/encoding/quote.hpp"

namespace {

using namespace qf;
using namespace std::chrono_literals;
namespace socket = qf::server::socket;
namespace client = qf::server::socket::client;

constexpr auto kDialTimeout = 10s;
constexpr auto kCloseWait = 2s;

struct Options {
  bool compression = false;
  double waitSeconds = 0.5;
  std::string caFile;
  bool insecure = false;
  std::string url;
};

[[noreturn]] void usage(std::string_view why) {
  std::fprintf(stderr, "ws-client: %.*s\nusage: ws-client [-compression] [-wait SECONDS] [-ca FILE | -insecure] URL\n",
               static_cast<int>(why.size()), why.data());
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-compression") {
      o.compression = true;
    } else if (a == "-wait") {
      if (++i == argc) usage("-wait needs a value");
      char* end = nullptr;
      o.waitSeconds = std::strtod(argv[i], &end);
      if (end == argv[i] || *end != '\0' || !(o.waitSeconds >= 0) || o.waitSeconds > 86400)
        usage("-wait: a number of seconds, 0 to 86400");
    } else if (a == "-ca") {
      if (++i == argc) usage("-ca needs a file");
      o.caFile = argv[i];
    } else if (a == "-insecure") {
      o.insecure = true;
    } else if (a == "-h" || a == "-help") {
      usage("a WebSocket client: lines of standard input out, messages in");
    } else if (a.starts_with("-")) {
      usage(fmt::format("unknown option {}", a));
    } else if (o.url.empty()) {
      o.url = std::string(a);
    } else {
      usage("one URL only");
    }
  }
  if (o.url.empty()) usage("no URL");
  if (o.insecure && !o.caFile.empty()) usage("-ca and -insecure exclude each other");
  return o;
}

// The one connection and how it ended. Everything here runs on the loop.
struct Session {
  Session(asio::io_context& io, std::shared_ptr<socket::SocketConn> c) : conn(std::move(c)), closeWait(io) {}
  std::shared_ptr<socket::SocketConn> conn;
  asio::steady_timer closeWait;  // bounds the wait for the server's close after ours
  net::Clock::time_point lastArrival{};
  bool inputEnded = false;
  bool readerDone = false;
  int exitCode = 0;
};

// Drops the connection at once. The reader, the close timer and a failed
// read may each do it; all a later close can report is that it came twice.
void drop(Session& s) { (void)s.conn->Close(); }

void printLine(const std::string& data) {
  std::fwrite(data.data(), 1, data.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Prints every message until the connection ends, and how it ended.
asio::awaitable<void> readAll(Session& s) {
  for (;;) {
    auto m = co_await s.conn->ReadMessage();
    if (m.err) {
      if (const auto* ce = m.err.As<socket::CloseError>(); ce != nullptr && ce->Code != socket::CloseAbnormalClosure) {
        std::fprintf(stderr, "ws-client: closed by the server: %d %s\n", ce->Code, qf::util::encoding::Quote(ce->Text).c_str());
        const bool normal = ce->Code == socket::CloseNormalClosure || ce->Code == socket::CloseGoingAway;
        s.exitCode = normal || s.inputEnded ? 0 : 1;
      } else if (s.inputEnded) {
        std::fprintf(stderr, "ws-client: no close from the server after ours: %s\n", m.err.Message().c_str());
        s.exitCode = 0;
      } else {
        std::fprintf(stderr, "ws-client: connection lost: %s\n", m.err.Message().c_str());
        s.exitCode = 1;
      }
      break;
    }
    s.lastArrival = net::Clock::now();
    printLine(m.data);
  }
  s.readerDone = true;
  s.closeWait.cancel();
  drop(s);
}

asio::awaitable<bool> sendLine(Session& s, std::string line) {
  if (s.readerDone) co_return false;
  Error err = co_await s.conn->WriteMessage(socket::TextMessage, line);
  co_return !err;
}

// End of input: once nothing has arrived for `quiet`, our close goes out
// and the server has kCloseWait to answer it before the connection is
// dropped.
asio::awaitable<bool> closeAtEnd(Session& s, std::chrono::nanoseconds quiet) {
  const auto ended = net::Clock::now();
  for (;;) {
    if (s.readerDone) co_return false;
    const auto until = std::max(ended, s.lastArrival) + quiet;
    if (net::Clock::now() >= until) break;
    s.closeWait.expires_at(until);
    co_await s.closeWait.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  s.inputEnded = true;
  Error err = co_await s.conn->WriteControl(socket::CloseMessage,
                                            socket::FormatCloseMessage(socket::CloseNormalClosure, ""),
                                            net::Clock::now() + kCloseWait);
  if (err) {
    drop(s);
    co_return false;
  }
  s.closeWait.expires_after(kCloseWait);
  s.closeWait.async_wait([&s](const boost::system::error_code& ec) {
    if (!ec && !s.readerDone) drop(s);
  });
  co_return true;
}

// Standard input on a thread of its own: a regular file or /dev/null cannot
// wait on the loop's reactor. Each line is handed to the loop and sent
// before the next is read. `wakeFd` becomes readable when the connection
// has ended.
void readInput(asio::io_context& io, Session& s, int wakeFd, std::chrono::nanoseconds quiet) {
  std::string pending;
  char buf[65536];
  auto send = [&](std::string line) { return asio::co_spawn(io, sendLine(s, std::move(line)), asio::use_future).get(); };
  for (;;) {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without its newline is still a line.
      if (!pending.empty() && !send(std::move(pending))) break;
      asio::co_spawn(io, closeAtEnd(s, quiet), asio::use_future).get();
      break;
    }
    pending.append(buf, static_cast<std::size_t>(n));
    bool open = true;
    std::size_t start = 0;
    for (std::size_t nl; open && (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::size_t end = nl;
      if (end > start && pending[end - 1] == '\r') --end;
      open = send(pending.substr(start, end - start));
    }
    if (!open) break;
    pending.erase(0, start);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options opts = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  auto target = client::ResolveURL(opts.url);
  if (!target) {
    std::fprintf(stderr, "ws-client: %s\n", target.error().Message().c_str());
    return 1;
  }

  net::SslCtxPtr tls;
  if (target->tls) {
    auto ctx = net::NewTlsClientContext({opts.caFile, opts.insecure});
    if (!ctx) {
      std::fprintf(stderr, "ws-client: %s\n", ctx.error().Message().c_str());
      return 1;
    }
    tls = std::move(*ctx);
  }

  asio::io_context io{1};
  std::optional<Result<std::shared_ptr<socket::SocketConn>>> dialed;
  asio::co_spawn(io, client::Dial(*target, opts.compression, kDialTimeout, tls),
                 [&](std::exception_ptr e, Result<std::shared_ptr<socket::SocketConn>> r) {
                   if (e) r = Errorf("ws-client: dial failed");
                   dialed.emplace(std::move(r));
                 });
  io.run();
  if (!dialed || !*dialed) {
    const Error err = dialed ? dialed->error() : Errorf("no result");
    if (const auto* refused = err.As<client::UpgradeStatusError>(); refused != nullptr)
      std::fprintf(stderr, "ws-client: %s: the server refused the upgrade: %d %s\n", opts.url.c_str(),
                   refused->Status, refused->Reason.c_str());
    else
      std::fprintf(stderr, "ws-client: cannot connect to %s: %s\n", opts.url.c_str(), err.Message().c_str());
    return 1;
  }
  io.restart();

  Session session(io, **dialed);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    std::perror("ws-client: pipe");
    return 1;
  }
  // The loop runs until the input thread is done with it, so every send it
  // hands over completes.
  auto work = asio::make_work_guard(io);
  const auto quiet = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(opts.waitSeconds));
  std::thread input([&] {
    readInput(io, session, wake[0], quiet);
    asio::post(io, [&] { work.reset(); });
  });
  asio::co_spawn(io, readAll(session), [&](std::exception_ptr e) {
    if (e) {
      std::fprintf(stderr, "ws-client: reading failed\n");
      session.exitCode = 1;
      session.readerDone = true;
      drop(session);
    }
    const char x = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &x, 1);
  });
  io.run();
  input.join();
  ::close(wake[0]);
  ::close(wake[1]);
  return session.exitCode;
}
