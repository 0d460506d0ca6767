#pragma once
// Error helpers of the connection shared by its reading and writing sides.
#include <cstddef>
#include <string_view>

#include "lib/server/socket/conn.hpp"
#include "lib/util/encoding/utf8.hpp"

namespace qf::server::socket {

using util::encoding::utf8SeqLen;
using util::encoding::validUTF8;

// A temporary network error made final: same text and time-out flag,
// temporary false. Any other error passes unchanged.
Error hideTempErr(const Error& err);

// Whether a close code received from the peer is acceptable on the wire.
bool isValidReceivedCloseCode(int code);

// A close frame's payload: the code (most significant byte first) and the
// text; empty for 1005, which never goes on the wire.
std::string FormatCloseMessage(int closeCode, std::string_view text);

}  // namespace qf::server::socket
