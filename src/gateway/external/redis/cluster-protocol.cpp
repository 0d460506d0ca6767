/*
 * Hashes keys to slots and checks what cluster nodes and sentinels reply before turning it into
 * dial addresses. The functions keep no state: a reply of the wrong shape comes back as an error
 * or nullopt for the caller to act on. Addresses are built by JoinHostPort, except that a redirect
 * naming its host is kept as written. Nodes are compared as those strings, so a node counts as one
 * only when it is spelled the same way each time.
 */
#include "gateway/external/redis/cluster-protocol.hpp"

#include <algorithm>
#include <charconv>

#include "lib/net/address.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::gateway::external::redis {

namespace {

bool isText(const Reply& r) { return r.kind == Reply::Kind::String || r.kind == Reply::Kind::Status; }

Error badSlots(std::string_view why) { return Errorf("Redis: CLUSTER SLOTS: {}", why); }

// A node entry: [host, port, id, ...].
std::optional<std::string> nodeAddress(const Reply& node, std::string_view askedHost) {
  if (node.kind != Reply::Kind::Array || node.elements.size() < 2) return std::nullopt;
  const Reply& host = node.elements[0];
  const Reply& port = node.elements[1];
  // "?" and "" are a node that does not know its own address; null, a
  // cluster that names no endpoints (the one asked is meant).
  const bool unnamed = host.kind == Reply::Kind::Nil || (isText(host) && (host.str.empty() || host.str == "?"));
  // A port outside 1 to 65535 or a host of another type makes the entry unusable. What that means
  // is up to the caller: fatal for a master, skipped for a replica.
  if (!(unnamed || isText(host)) || port.kind != Reply::Kind::Integer || port.integer <= 0 || port.integer > 65535) {
    return std::nullopt;
  }
  const std::string_view h = unnamed ? askedHost : std::string_view(host.str);
  return JoinHostPort(h, std::to_string(port.integer));
}

}  // namespace

std::uint16_t CRC16(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char b : bytes) {
    crc ^= static_cast<std::uint16_t>(b) << 8;
    // A set top bit is shifted out and the polynomial mixed in. For the single byte 0x01, crc
    // starts at 0x0100, seven shifts give 0x8000, and the eighth gives 0x1021.
    for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : crc << 1;
  }
  return crc;
}

std::uint16_t KeySlot(std::string_view key) {
  const auto open = key.find('{');
  if (open != std::string_view::npos) {
    const auto close = key.find('}', open + 1);
    // "{user1}.a" and "{user1}.b" both hash "user1" and share a slot. In "a{}b" the braces hold
    // nothing, so the whole key is hashed.
    if (close != std::string_view::npos && close > open + 1) key = key.substr(open + 1, close - open - 1);
  }
  // The mask equals a modulo only because kSlots is a power of two: 16384 keeps the low 14 bits.
  return CRC16(key) & (kSlots - 1);
}

std::optional<Redirect> ParseRedirect(std::string_view error, std::string_view asked) {
  Redirect r;
  if (error.starts_with("MOVED ")) {
    r.kind = Redirect::Kind::Moved;
    error.remove_prefix(6);
  } else if (error.starts_with("ASK ")) {
    r.kind = Redirect::Kind::Ask;
    error.remove_prefix(4);
  } else {
    return std::nullopt;
  }
  const auto space = error.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  unsigned slot = 0;
  const std::string_view digits = error.substr(0, space);
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
  // The number must fill the whole field and lie below 16384, so "39x9" and "16384" are both
  // refused.
  if (ec != std::errc{} || end != digits.data() + digits.size() || slot >= kSlots) return std::nullopt;
  r.slot = static_cast<std::uint16_t>(slot);
  const std::string_view address = error.substr(space + 1);
  if (address.find(':') == std::string_view::npos) return std::nullopt;
  if (!address.starts_with(':')) {
    r.address = std::string(address);
    return r;
  }
  std::string_view why;
  auto at = net::SplitHostPort(asked, why);
  if (!at || at->host.empty()) return std::nullopt;
  r.address = JoinHostPort(at->host, address.substr(1));
  return r;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  // A colon in the host marks IPv6, which needs brackets to keep the port apart: "::1" and "6379"
  // give "[::1]:6379". Pass the host bare, as brackets already there would be doubled.
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  return out.append(":").append(port);
}

Result<SlotMap> SlotMap::FromClusterSlots(const Reply& reply, std::string_view askedHost) {
  if (reply.kind == Reply::Kind::Error) return badSlots(util::encoding::QuoteCut(reply.str));
  if (reply.kind != Reply::Kind::Array) return badSlots("not an array");
  SlotMap m;
  // The array starts out as zeros, which would name node 0 as the owner of every slot that no
  // range mentions.
  m.owner_.fill(-1);
  std::vector<std::string> replicas;
  // Finds the address or appends it, so a master serving several ranges keeps one index.
  auto index = [&](const std::string& address) {
    auto it = std::find(m.nodes_.begin(), m.nodes_.end(), address);
    if (it != m.nodes_.end()) return static_cast<std::int16_t>(it - m.nodes_.begin());
    m.nodes_.push_back(address);
    return static_cast<std::int16_t>(m.nodes_.size() - 1);
  };
  for (const Reply& range : reply.elements) {
    if (range.kind != Reply::Kind::Array || range.elements.size() < 3) return badSlots("a range without a master");
    const Reply& first = range.elements[0];
    const Reply& last = range.elements[1];
    if (first.kind != Reply::Kind::Integer || last.kind != Reply::Kind::Integer || first.integer < 0 ||
        last.integer < first.integer || last.integer >= static_cast<std::int64_t>(kSlots)) {
      return badSlots("a range that is not one of slots");
    }
    auto master = nodeAddress(range.elements[2], askedHost);
    if (!master) return badSlots("a node without an address");
    const std::int16_t at = index(*master);
    // Both ends are included: a range 0 to 5460 sets 5461 entries. Where ranges overlap, the later
    // one wins.
    for (auto s = first.integer; s <= last.integer; ++s) m.owner_[static_cast<std::size_t>(s)] = at;
    for (std::size_t i = 3; i < range.elements.size(); ++i) {
      // A replica without a usable address is left out, whereas such a master fails the whole
      // reply, since its slots would have no owner to point to.
      if (auto r = nodeAddress(range.elements[i], askedHost)) replicas.push_back(std::move(*r));
    }
  }
  // Taken before the replicas are appended, so the first masters_ nodes are the masters;
  // installSlots relies on this. An address listed in both roles stays a master.
  m.masters_ = m.nodes_.size();
  for (auto& r : replicas) {
    if (std::find(m.nodes_.begin(), m.nodes_.end(), r) == m.nodes_.end()) m.nodes_.push_back(std::move(r));
  }
  return m;
}

// The pointer leads into nodes_ and is good only while this map lives.
const std::string* SlotMap::Owner(std::uint16_t slot) const {
  if (slot >= kSlots || owner_[slot] < 0) return nullptr;
  return &nodes_[static_cast<std::size_t>(owner_[slot])];
}

// An empty array is accepted as a reply and gives a map without nodes, for which this is false.
bool SlotMap::Covers() const {
  return std::none_of(owner_.begin(), owner_.end(), [](std::int16_t o) { return o < 0; });
}

Result<std::string> ParseMasterAddress(const Reply& reply, std::string_view masterName) {
  if (reply.kind == Reply::Kind::Nil)
    return Errorf("Redis: the sentinel knows no master named {}", util::encoding::Quote(masterName));
  if (reply.kind == Reply::Kind::Error) return Errorf("Redis: SENTINEL get-master-addr-by-name: {}", util::encoding::QuoteCut(reply.str));
  // Unlike in CLUSTER SLOTS, the port has to arrive as text here, and it is joined on without a
  // range check.
  if (reply.kind != Reply::Kind::Array || reply.elements.size() != 2 || !isText(reply.elements[0]) ||
      !isText(reply.elements[1])) {
    return Error::New("Redis: SENTINEL get-master-addr-by-name: not a host and a port");
  }
  return JoinHostPort(reply.elements[0].str, reply.elements[1].str);
}

Result<std::string> ParseRole(const Reply& reply) {
  if (reply.kind == Reply::Kind::Error) return Errorf("Redis: ROLE: {}", util::encoding::QuoteCut(reply.str));
  // Only the first element is examined, because what follows it differs from role to role.
  if (reply.kind != Reply::Kind::Array || reply.elements.empty() || !isText(reply.elements[0]))
    return Error::New("Redis: ROLE: not a role");
  return reply.elements[0].str;
}

}  // namespace qf::gateway::external::redis
