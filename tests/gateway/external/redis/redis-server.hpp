#pragma once
// A real redis-server for tests: a child process on a free loopback port
// (and a Unix socket when asked), nothing saved, stopped with the fixture.
// Kill and Start let a test take it away and bring it back on the same
// address.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qf::gateway::external::redis::testing {

class RedisServer {
 public:
  // `unixSocket`: a path for a Unix socket beside the TCP port. `args`: more
  // of the server's options (a password, a TLS port); `cliArgs`: what
  // redis-cli then needs to be let in on the TCP port.
  // `configFile`: read first (a sentinel's, which it rewrites).
  explicit RedisServer(std::string unixSocket = "", std::vector<std::string> args = {},
                       std::vector<std::string> cliArgs = {}, std::string configFile = "", int port = 0)
      : port_(port > 0 ? port : FreePort()),
        unixSocket_(std::move(unixSocket)),
        args_(std::move(args)),
        cliArgs_(std::move(cliArgs)),
        configFile_(std::move(configFile)) {
    Start();
  }
  ~RedisServer() { Kill(); }
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  int Port() const { return port_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  const std::string& UnixSocket() const { return unixSocket_; }

  // Starts the server (again) and returns when it answers.
  void Start() {
    if (pid_ > 0) return;
    std::vector<std::string> args{"redis-server"};
    if (!configFile_.empty()) args.push_back(configFile_);
    args.insert(args.end(), {"--port", std::to_string(port_), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                             "--daemonize", "no"});
    if (!unixSocket_.empty()) {
      args.insert(args.end(), {"--unixsocket", unixSocket_, "--unixsocketperm", "700"});
    }
    args.insert(args.end(), args_.begin(), args_.end());
    pid_ = spawn(args, /*quiet=*/true);
    for (int i = 0; i < 500; ++i) {
      if (Cli({"PING"}) == "PONG\n") return;
      // Ended at once: its port was taken meanwhile, say.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Kill();
    throw std::runtime_error("redis-server did not come up on port " + std::to_string(port_));
  }

  // Ends the server at once, without a goodbye to its clients.
  void Kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  // One redis-cli command against the server; its standard output.
  std::string Cli(std::vector<std::string> command) const {
    std::vector<std::string> args{"redis-cli", "-h", "127.0.0.1", "-p", std::to_string(port_)};
    args.insert(args.end(), cliArgs_.begin(), cliArgs_.end());
    args.insert(args.end(), command.begin(), command.end());
    return run(args);
  }

  // PUBLISH; the number of subscribers that received it.
  int Publish(const std::string& channel, const std::string& payload) const {
    const std::string out = Cli({"PUBLISH", channel, payload});
    return out.empty() ? -1 : std::atoi(out.c_str());
  }

  bool Running() const { return pid_ > 0; }

  // A program's standard output (redis-cli --cluster, say).
  static std::string Run(const std::vector<std::string>& args) { return run(args); }

  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(a.sin_port);
  }

 private:

  static pid_t spawn(const std::vector<std::string>& args, bool quiet, int outFd = -1) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(outFd >= 0 ? outFd : null, STDOUT_FILENO);
      if (quiet) ::dup2(null, STDERR_FILENO);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }

  static std::string run(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(args, true, fds[1]);
    ::close(fds[1]);
    std::string out;
    std::array<char, 4096> buf;
    for (ssize_t n; (n = ::read(fds[0], buf.data(), buf.size())) > 0;) out.append(buf.data(), static_cast<std::size_t>(n));
    ::close(fds[0]);
    ::waitpid(pid, nullptr, 0);
    return out;
  }

  int port_;
  std::string unixSocket_;
  std::vector<std::string> args_;
  std::vector<std::string> cliArgs_;
  std::string configFile_;
  pid_t pid_ = -1;
};

}  // namespace qf::gateway::external::redis::testing
