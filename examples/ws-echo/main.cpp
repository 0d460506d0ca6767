// ws-echo: a WebSocket echo server on this framework.
//
//   ws-echo [-address HOST:PORT] [-compression] [-max-message-size N] [-loops N] [-quiet]
//           [-tls-cert FILE -tls-key FILE]
//
// Every message received at any path is written back (as text when it is
// valid UTF-8, else as binary).
// Prints "listening on HOST:PORT" once serving; stops on SIGINT, SIGTERM,
// SIGHUP or SIGQUIT.
#include <signal.h>
#include <sys/resource.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/asio/signal_set.hpp>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "examples/ws-echo/echo-servlet.hpp"
#include "lib/logging/logging.hpp"
#include "lib/server/socket/web/server.hpp"

namespace {

using namespace qf;
using namespace std::chrono_literals;

// Holds the command line once parsed. A flag that isn't given keeps the default here, and main
// copies the values into the server's settings before run starts.
struct Options {
  std::string address = "127.0.0.1:8080";
  bool compression = false;
  std::int64_t maxMessageSize = 0;  // 0: the framework's default
  int loops = 0;                    // 0: one per core
  bool quiet = false;
  std::string tlsCert, tlsKey;  // both: wss
};

[[noreturn]] void usage(const char* why) {
  std::fprintf(stderr,
               "ws-echo: %s\nusage: ws-echo [-address HOST:PORT] [-compression] [-max-message-size N] "
               "[-loops N] [-quiet] [-tls-cert FILE -tls-key FILE]\n",
               why);
  std::exit(2);
}

// Accepts the text only if from_chars consumes all of it: "12x" stops at the x, so p != end and
// usage exits. Empty and out-of-range text sets ec instead. A minus sign passes for signed T.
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
    // Drops one dash, so "--quiet" matches "-quiet" below.
    if (a.starts_with("--")) a.remove_prefix(1);
    // Advances i past the value, so the loop doesn't read it as an option. The next argument is
    // taken even when it starts with a dash.
    auto value = [&]() -> const char* {
      if (i + 1 >= argc) usage("missing value");
      return argv[++i];
    };
    if (a == "-address") {
      o.address = value();
    } else if (a == "-compression") {
      o.compression = true;
    } else if (a == "-max-message-size") {
      o.maxMessageSize = number<std::int64_t>(value());
    } else if (a == "-loops") {
      o.loops = number<int>(value());
    } else if (a == "-quiet") {
      o.quiet = true;
    } else if (a == "-tls-cert") {
      o.tlsCert = value();
    } else if (a == "-tls-key") {
      o.tlsKey = value();
    } else {
      usage("unknown option");
    }
  }
  if (o.tlsCert.empty() != o.tlsKey.empty()) usage("-tls-cert and -tls-key go together");
  return o;
}

// A server holds one descriptor per connection: take all the process may.
void raiseOpenFileLimit() {
  rlimit rl{};
  // Raises the soft limit to the hard one, which needs no privilege. If either call fails, the
  // process carries on with the limit it had.
  if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
  }
}

asio::awaitable<void> run(server::socket::web::Server& srv, int& status) {
  auto ex = co_await asio::this_coro::executor;
  // Empty while ListenAndServe is running, set once it returns. It is shared because the detached
  // coroutine may still write to it after run has ended.
  auto served = std::make_shared<std::optional<Error>>();
  // The lambda takes parameters rather than captures: parameters live in the coroutine frame,
  // while captures would die with the temporary closure.
  asio::co_spawn(
      ex,
      [](server::socket::web::Server& srv, std::shared_ptr<std::optional<Error>> served) -> asio::awaitable<void> {
        *served = co_await srv.ListenAndServe();
      }(srv, served),
      asio::detached);
  // Polls until an address is bound or serving has ended. Waiting on the timer hands the thread
  // back, so the coroutine spawned above can progress.
  while (srv.Addr().empty() && !*served) {
    asio::steady_timer t(ex, 1ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  if (*served) {
    logging::PlainLine(fmt::format("ws-echo: {}", served->value()));
    status = 1;
    co_return;
  }
  std::printf("listening on %s\n", srv.Addr().c_str());
  // Stdout is fully buffered when piped, so without the flush a parent process waiting for this
  // line might not see it.
  std::fflush(stdout);

  asio::signal_set signals(ex, SIGINT, SIGTERM, SIGHUP);
  signals.add(SIGQUIT);
  co_await signals.async_wait(asio::use_awaitable);
  // Shutdown gets a deadline five seconds away. An error from it is only logged, and the exit
  // status stays 0.
  if (Error err = co_await srv.Shutdown(net::Clock::now() + 5s)) logging::Logger().Warn(err);
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parse(argc, argv);
  // Without this, writing to a connection the peer has closed could kill the process instead of
  // returning an error.
  signal(SIGPIPE, SIG_IGN);
  raiseOpenFileLimit();

  auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  auto logger = std::make_shared<spdlog::logger>("ws-echo", sink);
  logger->set_level(opt.quiet ? spdlog::level::warn : spdlog::level::info);
  logging::SetLogger(std::make_unique<logging::Log>(logger));

  asio::io_context ctx;
  server::socket::web::Server srv(opt.loops);
  server::ServerHandlers& base = srv.Settings.Socket.Server;
  base.Name = "ws-echo";
  base.Connection.Network = "tcp";
  base.Connection.Address = opt.address;
  if (!opt.tlsCert.empty())
    base.Connection.TLSConfig = std::make_shared<server::TLSConfig>(server::TLSConfig{opt.tlsCert, opt.tlsKey});
  // A load-test target, dialled by thousands of clients from one address.
  base.Connection.MaxHandshakesPerAddress = 1 << 20;
  srv.Settings.Socket.ReadWrite.EnableCompression = opt.compression;
  srv.Settings.Socket.ReadWrite.Base.MaxMessageSize = opt.maxMessageSize;
  srv.Registry.Register("/", std::make_shared<examples::EchoServlet>());

  int status = 0;
  // Rethrowing lets an exception from run escape ctx.run(). srv and status are passed by reference
  // and must outlive the coroutine.
  asio::co_spawn(ctx, run(srv, status), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  ctx.run();
  return status;
}
