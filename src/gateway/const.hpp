#pragma once
// What kind of client a session belongs to, and the session attributes the
// member servlet stores in each connection's context.
#include <cstdint>
#include <string>

#include "lib/util/context/context.hpp"

namespace qf::gateway {

enum class ClientType : std::int64_t { MEMBER = 0, PROBE = 1 };

// The name of a client type ("MEMBER", "PROBE"); empty for a value without one.
std::string String(ClientType t);

// Session attributes of a connection's servlet context.
inline const util::context::ContextKey kSessionID{"SessionID"};                // std::string
inline const util::context::ContextKey kSessionClientType{"SessionClientType"};  // ClientType
inline const util::context::ContextKey kSessionTargetID{"SessionTargetID"};    // std::string
// The connection's write queue (std::shared_ptr<server::socket::MessageChan>),
// for whoever sends to the connection besides its own servlet.
inline const util::context::ContextKey kSessionWriteChan{"SessionWriteChan"};

}  // namespace qf::gateway
