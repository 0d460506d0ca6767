#pragma once
// Real Redis topologies for tests, on loopback ports, started by the
// fixture and ended with it: a cluster of masters with a replica each, and
// a master with a replica watched by three sentinels. Both fail over fast
// (a node is taken for dead after a second).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "gateway/external/redis/redis-server.hpp"

namespace qf::gateway::external::redis::testing {

// A scratch folder, removed with the fixture.
class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(counter()++))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path path_;
};

inline bool WaitFor(const std::function<bool()>& ok, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// What every node of a topology is started with beyond the defaults (a
// password, an ACL user, TLS files), and what redis-cli then needs to be
// let in.
struct NodeOptions {
  std::vector<std::string> args;
  std::vector<std::string> cliArgs;
  // The node's port speaks TLS only, and so do its cluster bus and its
  // replication.
  bool tlsOnly = false;
};

class RedisCluster {
 public:
  // `masters` masters, each with one replica.
  explicit RedisCluster(int masters = 3, NodeOptions options = {})
      : dir_("redis-cluster"), cliArgs_(options.cliArgs) {
    for (int tries = 0; static_cast<int>(nodes_.size()) < masters * 2; ++tries) {
      const int port = clusterPort();
      std::vector<std::string> a{"--cluster-enabled", "yes", "--cluster-node-timeout", "1000", "--cluster-config-file",
                                 dir_.File("nodes-" + std::to_string(port) + ".conf"), "--dir", dir_.File("")};
      a.insert(a.end(), options.args.begin(), options.args.end());
      if (options.tlsOnly) {
        a.insert(a.end(), {"--port", "0", "--tls-port", std::to_string(port), "--tls-cluster", "yes",
                           "--tls-replication", "yes"});
      }
      try {
        nodes_.push_back(std::make_unique<RedisServer>("", a, options.cliArgs, "", port));
      } catch (const std::runtime_error&) {
        // The port was taken between its choice and the start.
        if (tries > 10) throw;
      }
    }
    std::vector<std::string> create{"redis-cli"};
    create.insert(create.end(), cliArgs_.begin(), cliArgs_.end());
    create.insert(create.end(), {"--cluster", "create"});
    for (const auto& n : nodes_) create.push_back(n->Address());
    create.insert(create.end(), {"--cluster-replicas", "1", "--cluster-yes"});
    RedisServer::Run(create);
    if (!WaitFor([&] { return Healthy(); })) throw std::runtime_error("the cluster did not come up");
  }

  const std::vector<std::unique_ptr<RedisServer>>& Nodes() const { return nodes_; }
  std::vector<std::string> Seeds() const {
    std::vector<std::string> out;
    for (const auto& n : nodes_) out.push_back(n->Address());
    return out;
  }

  // Every live node says the cluster is whole, and each master has its
  // replica in sync.
  bool Healthy() const {
    int masters = 0;
    for (const auto& n : nodes_) {
      if (!n->Running()) continue;
      if (n->Cli({"CLUSTER", "INFO"}).find("cluster_state:ok") == std::string::npos) return false;
      const std::string role = n->Cli({"ROLE"});
      if (role.rfind("master", 0) == 0) {
        ++masters;
        if (role.find("127.0.0.1") == std::string::npos) return false;  // no replica attached yet
      }
    }
    return masters * 2 == static_cast<int>(nodes_.size()) || masters > 0;
  }

  // The live master that serves `key`'s slot, as the first live node sees
  // the cluster (CLUSTER NODES: id, address@bus, flags, master, ..., slots).
  RedisServer& MasterOf(const std::string& key) {
    const RedisServer& asked = live();
    const int slot = std::atoi(asked.Cli({"CLUSTER", "KEYSLOT", key}).c_str());
    std::istringstream lines(asked.Cli({"CLUSTER", "NODES"}));
    for (std::string line; std::getline(lines, line);) {
      std::istringstream f(line);
      std::string id, address, flags, master, ping, pong, epoch, link, range;
      f >> id >> address >> flags >> master >> ping >> pong >> epoch >> link;
      if (flags.find("master") == std::string::npos || flags.find("fail") != std::string::npos) continue;
      while (f >> range) {
        const auto dash = range.find('-');
        const int first = std::atoi(range.c_str());
        const int last = dash == std::string::npos ? first : std::atoi(range.c_str() + dash + 1);
        if (slot < first || slot > last) continue;
        const std::string port = address.substr(address.find(':') + 1, address.find('@') - address.find(':') - 1);
        for (auto& n : nodes_) {
          if (n->Running() && std::to_string(n->Port()) == port) return *n;
        }
      }
    }
    throw std::runtime_error("no live master serves " + key);
  }

  // A command sent by redis-cli in cluster mode, which follows redirects.
  std::string Cli(std::vector<std::string> command) const {
    std::vector<std::string> args{"redis-cli", "-c", "-h", "127.0.0.1", "-p", std::to_string(live().Port())};
    args.insert(args.end(), cliArgs_.begin(), cliArgs_.end());
    args.insert(args.end(), command.begin(), command.end());
    return RedisServer::Run(args);
  }

  // SPUBLISH on the master of the channel's slot; the number of receivers.
  int SPublish(const std::string& channel, const std::string& payload) const {
    const std::string out = Cli({"SPUBLISH", channel, payload});
    return out.empty() ? -1 : std::atoi(out.c_str());
  }
  int Publish(const std::string& channel, const std::string& payload) const {
    const std::string out = Cli({"PUBLISH", channel, payload});
    return out.empty() ? -1 : std::atoi(out.c_str());
  }

 private:
  // A node listens on its port and on the port 10000 above it (the
  // cluster bus). Both below the kernel's ephemeral range, where no
  // outgoing connection of another test can take one between this check and
  // the node's bind.
  static int clusterPort() {
    static std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> range(10000, 12999);
    for (;;) {
      const int p = range(pick);
      if (portFree(p) && portFree(p + 10000)) return p;
    }
  }
  static bool portFree(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (fd >= 0) ::close(fd);
    return ok;
  }

  const RedisServer& live() const {
    for (const auto& n : nodes_) {
      if (n->Running()) return *n;
    }
    throw std::runtime_error("no live node");
  }

  ScratchDir dir_;
  std::vector<std::string> cliArgs_;
  std::vector<std::unique_ptr<RedisServer>> nodes_;
};

class RedisSentinels {
 public:
  static constexpr const char* kMaster = "pushes";

  // Passwords ("": none) of the data nodes (the master and its replica,
  // which also gives it to the master) and of the sentinels (which give
  // theirs to each other).
  struct Passwords {
    std::string nodes, sentinels;
  };

  // `tls`: what every data node and sentinel is started with too, and
  // what redis-cli needs for them.
  explicit RedisSentinels(Passwords passwords = {}, NodeOptions tls = {}) : dir_("redis-sentinel") {
    // The server's options for `port`, `args` and the TLS ones.
    auto on = [&tls](int port, std::vector<std::string> args) {
      args.insert(args.end(), tls.args.begin(), tls.args.end());
      if (tls.tlsOnly) args.insert(args.end(), {"--port", "0", "--tls-port", std::to_string(port), "--tls-replication", "yes"});
      return args;
    };
    auto cli = [&tls](const std::string& password) {
      std::vector<std::string> out = tls.cliArgs;
      if (!password.empty()) out.insert(out.end(), {"--no-auth-warning", "-a", password});
      return out;
    };
    // A replica is in sync at once (not after the diskless sync's wait),
    // so that what the master took is there after a failover.
    std::vector<std::string> args{"--repl-diskless-sync-delay", "0"};
    if (!passwords.nodes.empty()) args.insert(args.end(), {"--requirepass", passwords.nodes, "--masterauth", passwords.nodes});
    const int masterPort = RedisServer::FreePort();
    master_ = std::make_unique<RedisServer>("", on(masterPort, args), cli(passwords.nodes), "", masterPort);
    args.insert(args.end(), {"--replicaof", "127.0.0.1", std::to_string(masterPort)});
    const int replicaPort = RedisServer::FreePort();
    replica_ = std::make_unique<RedisServer>("", on(replicaPort, args), cli(passwords.nodes), "", replicaPort);
    for (int i = 0; i < 3; ++i) {
      const int port = RedisServer::FreePort();
      const std::string conf = dir_.File("sentinel-" + std::to_string(port) + ".conf");
      std::ofstream out(conf);
      out << "sentinel monitor " << kMaster << " 127.0.0.1 " << masterPort << " 2\n"
          << "sentinel down-after-milliseconds " << kMaster << " 1000\n"
          << "sentinel failover-timeout " << kMaster << " 5000\n"
          << "sentinel parallel-syncs " << kMaster << " 1\n";
      if (!passwords.nodes.empty()) out << "sentinel auth-pass " << kMaster << " " << passwords.nodes << "\n";
      if (!passwords.sentinels.empty()) {
        out << "requirepass " << passwords.sentinels << "\n"
            << "sentinel sentinel-pass " << passwords.sentinels << "\n";
      }
      out.close();
      sentinels_.push_back(
          std::make_unique<RedisServer>("", on(port, {"--sentinel"}), cli(passwords.sentinels), conf, port));
    }
    // The replica in sync, and every sentinel knows it and the other
    // sentinels.
    if (!WaitFor([&] {
          if (replica_->Cli({"INFO", "replication"}).find("master_link_status:up") == std::string::npos) return false;
          for (const auto& s : sentinels_) {
            const std::string info = s->Cli({"INFO", "sentinel"});
            if (info.find("slaves=1,sentinels=3") == std::string::npos) return false;
          }
          return true;
        })) {
      throw std::runtime_error("the sentinels did not come up");
    }
  }

  RedisServer& Master() { return *master_; }
  RedisServer& Replica() { return *replica_; }
  std::vector<std::string> Addresses() const {
    std::vector<std::string> out;
    for (const auto& s : sentinels_) out.push_back(s->Address());
    return out;
  }
  // The master's address as the first sentinel names it.
  std::string NamedMaster() const {
    const std::string out = sentinels_[0]->Cli({"SENTINEL", "get-master-addr-by-name", kMaster});
    const auto nl = out.find('\n');
    if (nl == std::string::npos) return "";
    return out.substr(0, nl) + ":" + out.substr(nl + 1, out.find('\n', nl + 1) - nl - 1);
  }

 private:
  ScratchDir dir_;
  std::unique_ptr<RedisServer> master_;
  std::unique_ptr<RedisServer> replica_;
  std::vector<std::unique_ptr<RedisServer>> sentinels_;
};

}  // namespace qf::gateway::external::redis::testing
