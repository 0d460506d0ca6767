#pragma once
// What gateway-load sends and what it checks, apart from any socket: the
// JSON-RPC request, the check of its answer, the push message published on
// Redis and the stamp a push payload carries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lib/util/errors/error.hpp"

namespace qf::bench::gateway_load {

// {"jsonrpc":"2.0","method":METHOD,"params":[PARAM],"id":ID}
std::string FormatRequest(std::string_view method, std::string_view param, std::int64_t id);

// Checks an answer of the demo API's echo relayed by the gateway: a result
// (no error) for `id` whose "params" are [param]. On success: the session
// id the gateway attached to the call ("quenfall_grpc_session_id" of the
// echoed metadata; empty when none came). The error says what differed.
Result<std::string> CheckEchoAnswer(std::string_view answer, std::int64_t id, std::string_view param);

// The push message for the "/webapp" channel:
// {"targetType":TYPE,"targets":[TARGET],"Message":"<Base64 of payload>"}.
std::string FormatPush(std::string_view targetType, std::string_view target, std::string_view payload);

// A push payload's stamp: its sequence number, the monotonic time it was
// published and the session (by the driver's index) it is addressed to.
struct PushStamp {
  std::int64_t seq = 0;
  std::int64_t publishedNs = 0;
  std::int64_t session = 0;
};

std::string FormatStamp(const PushStamp& s);
// Empty when the text is not a stamp.
std::optional<PushStamp> ParseStamp(std::string_view text);

}  // namespace qf::bench::gateway_load
