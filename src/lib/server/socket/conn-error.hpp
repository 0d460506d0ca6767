#pragma once
// Error helpers of the connection shared by its reading and writing sides.
#include <cstddef>
#include <string_view>

#include "lib/server/socket/conn.hpp"

namespace qf::server::socket {

// A temporary network error made final: same text and time-out flag,
// temporary false. Any other error passes unchanged.
Error hideTempErr(const Error& err);

// Whether a close code received from the peer is acceptable on the wire.
bool isValidReceivedCloseCode(int code);

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// utf8SeqLen: length of the valid sequence that starts at s[i] (1 for
// ASCII), or 0 when none starts there.
std::size_t utf8SeqLen(std::string_view s, std::size_t i);
bool validUTF8(std::string_view s);

// A close frame's payload: the code (most significant byte first) and the
// text; empty for 1005, which never goes on the wire.
std::string FormatCloseMessage(int closeCode, std::string_view text);

}  // namespace qf::server::socket
