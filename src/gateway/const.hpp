#pragma once
// What kind of client a session belongs to, the name tables every gateway
// enumeration is written and read by, and the session attributes the
// member servlet stores in each connection's context.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/util/context/context.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway {

// The value-to-name and name-to-value tables of one enumeration, built
// once before any task starts. Names are case-sensitive.
class EnumNames {
 public:
  EnumNames(std::initializer_list<std::pair<std::int64_t, std::string_view>> names);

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
  std::unordered_map<std::int64_t, std::string> names_;
  std::unordered_map<std::string, std::int64_t> values_;
};

enum class ClientType : std::int64_t { MEMBER = 0, PROBE = 1 };

// The name of a client type ("MEMBER", "PROBE"); empty for a value without one.
std::string String(ClientType t);
Result<std::string> MarshalJSON(ClientType t);
// Leaves `t` unchanged on failure.
Error UnmarshalJSON(ClientType& t, std::string_view bytes);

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
