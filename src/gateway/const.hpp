#pragma once
// What a session is addressed as (the kind of client it belongs to, and
// how a push message reads its targets), the name tables every gateway
// enumeration is written and read by, and the session attributes the
// member servlet stores in each connection's context.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "lib/util/context/context.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway {

// The value-to-name and name-to-value tables of one enumeration, built
// once before any task starts. Names are case-sensitive.
class EnumNames {
 public:
  // Each name's value is its place in `names`.
  template <std::size_t N>
  explicit EnumNames(const std::array<std::string_view, N>& names) {
    for (std::size_t i = 0; i < N; ++i) add(static_cast<std::int64_t>(i), names[i]);
  }

  // The value's name; empty for a value without one.
  std::string Name(std::int64_t value) const;
  // The name as a JSON string, or "Invalid EnumType[] value" for a value
  // without a name.
  Result<std::string> MarshalJSON(std::int64_t value) const;
  // The value named by `bytes`, one JSON string: the JSON decoder's error
  // for anything else, "Invalid EnumType[%s] value" for an unknown name
  // (null reads as the empty name).
  Result<std::int64_t> UnmarshalJSON(std::string_view bytes) const;

 private:
  void add(std::int64_t value, std::string_view name);

  std::unordered_map<std::int64_t, std::string> names_;
  std::unordered_map<std::string, std::int64_t> values_;
};

// What a push message addresses, which is what a session is addressed as:
// the sessions of a kind of client by their target id ("SessionTargetID"),
// or single sessions by their id. A session's own kind ("SessionClientType")
// is one of the client kinds. The names are what publishers and the
// central API see; the values stay inside the process.
enum class TargetType : std::int64_t {
  MEMBER,          // a client kind: a member's sessions, by member id
  PROBE,           // a client kind: a probe's sessions, by probe id; this gateway admits no probes
  MEMBER_SESSION,  // single sessions, by session id; no client is of this kind
};
// The kind of client a session belongs to: MEMBER or PROBE.
using ClientType = TargetType;

// The names, in the order of the values.
inline constexpr std::array<std::string_view, 3> kTargetTypeNames = {"MEMBER", "PROBE", "MEMBER_SESSION"};

// The type's name ("MEMBER", "PROBE", "MEMBER_SESSION"); empty for a value
// without one.
std::string String(TargetType t);
Result<std::string> MarshalJSON(TargetType t);
// Leaves `t` unchanged on failure.
Error UnmarshalJSON(TargetType& t, std::string_view bytes);

// Session attributes of a connection's servlet context. Kept as made keys:
// every session stores them, and a key made once is shared, not made again
// for each store and lookup.
inline const util::context::Key kSessionID{util::context::ContextKey{"SessionID"}};                // std::string
inline const util::context::Key kSessionClientType{util::context::ContextKey{"SessionClientType"}};  // ClientType
inline const util::context::Key kSessionTargetID{util::context::ContextKey{"SessionTargetID"}};    // std::string
// The connection's session (std::shared_ptr<server::socket::Session>), whose
// Write is the connection's write queue, for whoever sends to the
// connection besides its own servlet (on the session's loop). The key's
// text is older than the session and stays as it is.
inline const util::context::Key kSession{util::context::ContextKey{"SessionWriteChan"}};

}  // namespace qf::gateway
