// Process entry: options, logger, config.json, keys, then the server.
#include <sys/resource.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include "admin/admin.hpp"
#include "config/config.hpp"
#include "lib/configuration/configuration.hpp"
#include "lib/logging/logging.hpp"
#include "lib/server/socket/web/server.hpp"
#include "assembly/gateway.hpp"
#include "version/version.hpp"

namespace qf::app {
namespace {

using qf::logging::Logger;

struct Options {
  std::string configDir = "./";
  std::string logConfig;
};

struct OptionDef {
  std::string_view name;
  std::string_view help;
  std::string_view def;
  std::string Options::*value;
};

// Sorted by name, as the option list prints them.
const OptionDef kOptions[] = {
    {"config-dir", "Config directory", "./", &Options::configDir},
    {"log-config", "logging config path", "", &Options::logConfig},
};

[[noreturn]] void Usage(std::string_view problem) {
  std::string out;
  if (!problem.empty()) {
    out += problem;
    out += '\n';
  }
  out += "Usage of quenfall-gateway:\n";
  for (const auto& o : kOptions) {
    out += "  -";
    out += o.name;
    out += " string\n    \t";
    out += o.help;
    if (!o.def.empty()) {
      out += " (default \"";
      out += o.def;
      out += "\")";
    }
    out += '\n';
  }
  out += "  -version\n    \tprint the version and exit\n";  // the one option without a value
  std::fputs(out.c_str(), stderr);
  std::fflush(stderr);
  std::exit(2);
}

[[noreturn]] void PrintVersion() {
  std::string line = fmt::format("quenfall-gateway {}", version::Version());
  if (!version::Commit().empty()) line += fmt::format(" (commit {})", version::Commit());
  std::puts(line.c_str());
  std::fflush(stdout);
  std::exit(0);
}

// One or two dashes, "-name=value" or "-name value"; parsing stops at the
// first argument that is not an option, or after "--".
Options ParseOptions(int argc, char** argv) {
  Options opts;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view body = arg.substr(arg[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') Usage(fmt::format("bad flag syntax: {}", arg));
    std::string_view name = body;
    std::string_view value;
    bool hasValue = false;
    if (const auto eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      hasValue = true;
    }
    if (name == "h" || name == "help") Usage("");
    if (name == "version") PrintVersion();
    const OptionDef* def = nullptr;
    for (const auto& o : kOptions) {
      if (o.name == name) def = &o;
    }
    if (!def) Usage(fmt::format("flag provided but not defined: -{}", name));
    if (!hasValue) {
      if (i + 1 >= argc) Usage(fmt::format("flag needs an argument: -{}", name));
      value = argv[++i];
    }
    opts.*(def->value) = std::string(value);
  }
  return opts;
}

// Writes to a closed peer must fail with an error, not end the process.
void IgnoreSIGPIPE() { std::signal(SIGPIPE, SIG_IGN); }

// Every connection is a descriptor; the default limit is far below what the
// connection limit allows.
void RaiseOpenFileLimit() {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur >= lim.rlim_max) return;
  const rlim_t old = lim.rlim_cur;
  lim.rlim_cur = lim.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) return;
  // An unlimited hard limit cannot be the soft one: the kernel caps
  // descriptors at fs.nr_open.
  unsigned long nrOpen = 0;
  if (std::FILE* f = std::fopen("/proc/sys/fs/nr_open", "r")) {
    if (std::fscanf(f, "%lu", &nrOpen) != 1) nrOpen = 0;
    std::fclose(f);
  }
  if (nrOpen > old) {
    lim.rlim_cur = static_cast<rlim_t>(nrOpen);
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0) return;
  }
  qf::logging::PlainLine(fmt::format("cannot raise the open file limit above {}", old));
}

// The private key is read and parsed before the public key is touched.
void loadKey(const std::string& dir, config::Config& cfg) {
  if (qf::Error err = config::LoadKeys(dir, cfg)) Logger().Panic(err);
}

// Started by the first of these; a second one ends the drain delay, and
// the signals that come after that are caught and ignored, so an interrupt
// cannot cut a slow shutdown short. Kill and stop cannot be caught at all.
constexpr int kStopSignals[] = {SIGHUP, SIGINT, SIGTERM, SIGQUIT};

// How long the connections get to end and the backends to close.
constexpr auto kShutdownTimeout = std::chrono::seconds(5);

// Serves until serving ends. A start that fails is reported on standard
// error and by /healthz: the process still waits for a signal, and a
// supervisor that asks for health restarts it.
asio::awaitable<void> serve(qf::server::socket::web::Server& srv, admin::AdminServer* adm) {
  qf::Error err = co_await srv.ListenAndServe();
  if (!err) co_return;
  qf::logging::PlainLine(fmt::format("err: {}", err));
  if (adm) adm->StartFailed(err);
}

asio::awaitable<void> ignoreSignals(std::shared_ptr<asio::signal_set> signals) {
  for (;;) {
    auto [ec, sig] = co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
  }
}

// Readiness has already gone: members are still served and new ones
// admitted for `delay`, long enough for a load balancer to see the 503 and
// stop sending any. A further stop signal ends the wait.
asio::awaitable<void> holdDrain(asio::signal_set& signals, std::chrono::nanoseconds delay) {
  if (delay <= std::chrono::nanoseconds::zero()) co_return;
  Logger().Infof("Draining: not ready; the members are closed in {} ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
  asio::steady_timer timer(co_await asio::this_coro::executor, delay);
  namespace ex = asio::experimental;
  auto [order, timerErr, signalErr, sig] =
      co_await ex::make_parallel_group(timer.async_wait(asio::deferred), signals.async_wait(asio::deferred))
          .async_wait(ex::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) Logger().Infof("Draining: a second stop signal ends the delay");
}

asio::awaitable<void> runUntilSignal(qf::server::socket::web::Server& srv, admin::AdminServer* adm,
                                     std::chrono::nanoseconds drainDelay) {
  auto ex = co_await asio::this_coro::executor;
  asio::co_spawn(ex, serve(srv, adm), asio::detached);
  auto signals = std::make_shared<asio::signal_set>(ex);
  for (int sig : kStopSignals) signals->add(sig);
  co_await signals->async_wait(asio::as_tuple(asio::use_awaitable));
  // A load balancer stops sending members before the open ones are closed.
  if (adm) adm->BeginShutdown();
  co_await holdDrain(*signals, drainDelay);
  asio::co_spawn(ex, ignoreSignals(signals), asio::detached);
  if (qf::Error err = co_await srv.Shutdown(qf::net::Clock::now() + kShutdownTimeout)) {
    Logger().Errorf("error: {}", err);
  }
}

// Assembly, start and shutdown of the server.
int Run(config::Config& cfg) {
  if (!cfg.ServerHandler) {
    Logger().Panicf("Config: config.json has no \"serverHandler\" object; the server has no settings to start with");
  }
  auto adminAddress = config::AdminAddress(cfg);
  if (!adminAddress) Logger().Panic(adminAddress.error());
  auto backends = std::make_shared<assembly::Backends>();
  auto srv = assembly::New(cfg, backends);
  // Up before the members' listener, so that health is answered during the
  // start and readiness says why it is not there yet.
  std::unique_ptr<admin::AdminServer> adm;
  if (!adminAddress->empty()) {
    auto* members = srv.get();
    auto started = admin::AdminServer::Start(*adminAddress, srv->EventLoops(),
                                             admin::ProcessProbes([members] { return !members->Addr().empty(); },
                                                                         backends->CentralAPI(), backends->Subscriber()));
    if (!started) Logger().Panic(started.error());
    adm = std::move(*started);
    Logger().Infof("Admin: listening on {}", adm->Addr());
  }
  asio::io_context main;
  // Ends the loop once shut down, whatever still waits on it (the signals
  // that are ignored from now on, a start still in progress).
  const auto drainDelay = cfg.Admin ? cfg.Admin->DrainDelay : std::chrono::nanoseconds::zero();
  asio::co_spawn(main, runUntilSignal(*srv, adm.get(), drainDelay), [&main](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    main.stop();
  });
  main.run();
  std::fflush(nullptr);
  // The process ends here whatever is still running: tasks of a start that
  // failed, the central API channel. Nothing of it needs an orderly end.
  std::_Exit(0);
}

}  // namespace
}  // namespace qf::app

int main(int argc, char** argv) {
  using namespace qf::app;
  IgnoreSIGPIPE();
  RaiseOpenFileLimit();
  const Options opts = ParseOptions(argc, argv);
  // A failed set-up leaves no logger; the first log call then says so.
  (void)qf::logging::InitializeLogger(opts.logConfig);

  config::Config cfg;
  (void)qf::configuration::SetConfigPath(opts.configDir);
  qf::Error err = qf::configuration::Load(cfg, {"config.json"});
  // Told also when the load failed: a mistyped key may be why.
  for (const auto& warning : qf::configuration::Default().Warnings()) qf::logging::Logger().Warnf("{}", warning);
  if (err) qf::logging::Logger().Panic(err);
  loadKey(opts.configDir, cfg);
  if (cfg.External) {
    if (qf::Error bad = config::external::LoadCredentials(*cfg.External)) qf::logging::Logger().Panic(bad);
  }
  return Run(cfg);
}
