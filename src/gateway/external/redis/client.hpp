#pragma once
// The gateway's Redis as its users see it: one server, the nodes of a
// Redis Cluster, or the master a set of sentinels names. Connections come
// from a pool per node, each set up alike (TLS, AUTH); a cluster's slot map
// and a sentinel's answer are learnt when first needed and again after a
// redirect, a lost node or a failover.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/external/external.hpp"
#include "gateway/external/redis/cluster-protocol.hpp"
#include "gateway/external/redis/pool.hpp"
#include "lib/asio/slots.hpp"

namespace qf::gateway::external::redis {

class Client : public std::enable_shared_from_this<Client> {
 public:
  enum class Kind { Server, Cluster, Sentinel };
  // How a connection to the data node at an address is set up (TLS names
  // the node it dials).
  using DialFor = std::function<DialOptions(const std::string& address)>;

  // One server, through `pool`.
  static std::shared_ptr<Client> Server(std::shared_ptr<Pool> pool, std::string address);
  // The cluster that the nodes at `seeds` belong to.
  static std::shared_ptr<Client> Cluster(std::string network, std::vector<std::string> seeds, PoolOptions options,
                                         DialFor dial);
  // The master `masterName` the sentinels at `sentinels` name; each is
  // dialled as `sentinelDial` says for its address (null: plain, no AUTH).
  static std::shared_ptr<Client> Sentinel(std::string network, std::string masterName, std::vector<std::string> sentinels,
                                          DialFor sentinelDial, PoolOptions options, DialFor dial);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Kind GetKind() const { return kind_; }

  // A connection for a subscriber of ordinary channels, bound to `ex`. One
  // server: its pool's. A cluster, whose PUBLISH reaches every node: the
  // node the last call gave while it answers, else the next one of the slot
  // map that does. A sentinel set: the master it names now, checked with
  // ROLE. Never fails: a connection that cannot be had fails every
  // operation with the reason.
  asio::awaitable<std::shared_ptr<Conn>> Borrow(asio::any_io_executor ex);

  // The node serving `slot`: the one server, the master of a cluster's slot
  // (the map is asked for when unknown), or the sentinels' master.
  asio::awaitable<Result<std::string>> NodeOf(std::uint16_t slot);
  // A connection to `node`, an address NodeOf or a redirect gave; under a
  // sentinel set one that is no master fails.
  asio::awaitable<std::shared_ptr<Conn>> BorrowNode(asio::any_io_executor ex, std::string node);
  // Learns the topology again: a cluster's slot map, the sentinels'
  // master. Callers that come while one runs wait for it instead of
  // asking again.
  asio::awaitable<Error> Refresh();

  // One command on the node that owns its key (the first argument after
  // the name): MOVED and ASK are followed (at most 5 times), a lost node
  // or a master that turned replica makes the topology be learnt again.
  asio::awaitable<Result<Reply>> Do(std::vector<std::string> args);

  // Closes every pool; borrowed connections close when given back.
  Error Close();

  // Connections out (borrowed and idle) over every node.
  std::size_t ActiveCount() const;
  // For log lines: the server's address, "cluster a,b" or "sentinel
  // master m via a,b".
  std::string Describe() const;

 private:
  Client(Kind kind, std::string network, PoolOptions options, DialFor dial);

  // The pool of `address` in `pools`, made on first use.
  std::shared_ptr<Pool> poolIn(std::map<std::string, std::shared_ptr<Pool>>& pools, const std::string& address,
                               const DialFor& dial);
  std::shared_ptr<Pool> poolOf(const std::string& node);
  std::shared_ptr<Pool> sentinelPoolOf(const std::string& sentinel);
  std::shared_ptr<const SlotMap> slotMap() const;
  asio::awaitable<std::shared_ptr<Conn>> borrowAnyNode(asio::any_io_executor ex);
  asio::awaitable<std::shared_ptr<Conn>> borrowMaster(asio::any_io_executor ex, std::string master);
  asio::awaitable<Error> refreshSlots();
  asio::awaitable<Error> askSentinels();
  void installSlots(SlotMap map);
  void noteMaster(const std::string& address);
  std::string master() const;
  asio::awaitable<Result<Reply>> doOnce(const std::string& node, const std::vector<std::string>& args, bool asking);

  const Kind kind_;
  const std::string network_;
  const PoolOptions options_;
  const DialFor dial_;
  std::string address_;              // Server
  std::vector<std::string> seeds_;   // Cluster
  std::string masterName_;           // Sentinel
  std::vector<std::string> sentinels_;
  DialFor sentinelDial_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Pool>> pools_;
  std::map<std::string, std::shared_ptr<Pool>> sentinelPools_;
  std::shared_ptr<const SlotMap> slots_;
  std::string master_;
  std::size_t cursor_ = 0;  // the node Borrow gave last, into the map's nodes
  bool closed_ = false;
  Slots refreshing_{1};
  std::atomic<std::uint64_t> generation_{0};  // topologies learnt
};

// The client `section` configures (no section: none, null); the log line
// names it. A TLS set-up that cannot be made is the error.
Result<std::shared_ptr<Client>> NewClient(const app::config::external::Redis* section);

}  // namespace qf::gateway::external::redis
