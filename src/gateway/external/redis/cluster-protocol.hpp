#pragma once
// What a Redis Cluster and a Sentinel say, apart from any socket: the slot
// of a key, the redirects a node answers with, the slot map a node
// describes, and the sentinel's and ROLE's answers.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/external/redis/reply.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::external::redis {

inline constexpr std::size_t kSlots = 16384;

// CRC16-CCITT (XMODEM), the cluster's key hash.
std::uint16_t CRC16(std::string_view bytes);

// The slot of a key: of the text between the first '{' and the first '}'
// after it when that is not empty (a hash tag), else of the whole key.
std::uint16_t KeySlot(std::string_view key);

// "MOVED 3999 127.0.0.1:6381" or "ASK 3999 127.0.0.1:6381".
struct Redirect {
  enum class Kind { Moved, Ask };
  Kind kind = Kind::Moved;
  std::uint16_t slot = 0;
  std::string address;  // host:port, [v6]:port for an IPv6 host
};
// None when the error text is no redirect. `asked`: the address of the
// node that answered, whose host stands in for a node that names none
// (":6381", as a cluster whose preferred endpoint is unknown writes).
std::optional<Redirect> ParseRedirect(std::string_view error, std::string_view asked);

// host and port as one dial address.
std::string JoinHostPort(std::string_view host, std::string_view port);

// Which master serves each slot, and which nodes exist.
class SlotMap {
 public:
  // From a CLUSTER SLOTS reply. `askedHost` stands in for a node that
  // announces no address (it does so for itself when it knows none).
  static Result<SlotMap> FromClusterSlots(const Reply& reply, std::string_view askedHost);

  // The master of `slot`; null when no node serves it.
  const std::string* Owner(std::uint16_t slot) const;
  // Masters first, then replicas, each once.
  const std::vector<std::string>& Nodes() const { return nodes_; }
  std::size_t Masters() const { return masters_; }
  bool Covers() const;  // every slot is served

 private:
  std::vector<std::string> nodes_;
  std::size_t masters_ = 0;
  // Index into nodes_ of each slot's master, -1 when none.
  std::array<std::int16_t, kSlots> owner_{};
};

// SENTINEL get-master-addr-by-name: [host, port] as host:port; nil (the
// sentinel knows no such master) and anything else are errors.
Result<std::string> ParseMasterAddress(const Reply& reply, std::string_view masterName);

// ROLE: its first element, "master", "slave" or "sentinel".
Result<std::string> ParseRole(const Reply& reply);

}  // namespace qf::gateway::external::redis
