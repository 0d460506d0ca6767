#pragma once
// Backend addresses: the "external" section of config.json.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "lib/configuration/fields.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::app::config::external {

// TLS towards a backend. The server's certificate is verified against
// CAFile, or the system's roots without one, and must name ServerName, or
// the host of the backend's address without one.
struct TLS {
  std::string CAFile;
  // Both or neither: the certificate (a chain) and key the gateway shows a
  // server that asks for one (mutual TLS).
  std::string CertFile;
  std::string KeyFile;
  std::string ServerName;
  // Never from the file: the PEM texts of the files above, read at start
  // by LoadCredentials.
  std::string CA, Cert, Key;
};

// The central API; only Address is dialled, in plaintext unless TLS is set.
struct GRPC {
  std::string Network;
  std::string Address;
  // Calls in flight at once across the process; 0 or 1: one.
  std::int64_t MaxConcurrentCalls = 0;
  // Time limit of one call; 0: none.
  std::chrono::nanoseconds CallTimeout{0};
  // Absent: plaintext.
  std::unique_ptr<external::TLS> TLS{};
  // Each call starts a trace and sends its "traceparent"; false: none.
  bool TraceContext = true;
};

// The single Kafka broker; only Address is used.
struct Kafka {
  std::string Network;
  std::string Address;
};

// A Redis Cluster: its nodes are learnt from any of the seeds.
struct RedisCluster {
  // host:port of seed nodes; set: the cluster is used and Redis.Address is
  // not.
  std::vector<std::string> Addresses{};
};

// The master a set of sentinels names.
struct RedisSentinel {
  std::string MasterName{};
  // host:port of the sentinels; set: the master is asked of them and
  // Redis.Address is not used.
  std::vector<std::string> Addresses{};
  // AUTH towards the sentinels (the data nodes take Redis.Password).
  std::string Password{};
};

// How pushes reach this gateway: every push on "/webapp" ("broadcast"),
// or also each member's pushes on a sharded channel of its own that only
// the gateways holding the member subscribe to ("member").
inline constexpr std::string_view kRoutingBroadcast = "broadcast";
inline constexpr std::string_view kRoutingMember = "member";

// The dial target of every Redis connection of the pool, and how each
// connection is set up after its dial: TLS over the socket, then AUTH.
// One server (Address), a cluster, or a sentinel's master; TLS and AUTH
// apply to every data node alike.
struct Redis {
  std::string Network;
  std::string Address;
  // AUTH [Username] Password after every dial; no AUTH without a password.
  std::string Username{};
  std::string Password{};
  // A file holding the password (a trailing line end is not part of it),
  // read into Password at start; set one of the two.
  std::string PasswordFile{};
  // Absent: plaintext.
  std::unique_ptr<external::TLS> TLS{};
  RedisCluster Cluster{};
  RedisSentinel Sentinel{};
  // kRoutingBroadcast (the default) or kRoutingMember.
  std::string Routing{};

  bool IsCluster() const { return !Cluster.Addresses.empty(); }
  bool IsSentinel() const { return !Sentinel.Addresses.empty(); }
  bool MemberRouting() const { return Routing == kRoutingMember; }
};

// A missing section leaves its reference absent.
struct External {
  std::unique_ptr<external::GRPC> GRPC;
  std::unique_ptr<external::Kafka> Kafka;
  std::unique_ptr<external::Redis> Redis;
};

const qf::configuration::Table& ConfigFields(std::type_identity<TLS>);
const qf::configuration::Table& ConfigFields(std::type_identity<GRPC>);
const qf::configuration::Table& ConfigFields(std::type_identity<Kafka>);
const qf::configuration::Table& ConfigFields(std::type_identity<RedisCluster>);
const qf::configuration::Table& ConfigFields(std::type_identity<RedisSentinel>);
const qf::configuration::Table& ConfigFields(std::type_identity<Redis>);
const qf::configuration::Table& ConfigFields(std::type_identity<External>);

// Reads the files the backends' settings name, so that a missing or bad
// one stops the start before anything is dialled: the Redis password file
// into Password, and the PEM files of each tls section into its texts.
// Checks that settings which go together are set together. No error text
// holds a secret.
Error LoadCredentials(External& external);

}  // namespace qf::app::config::external
