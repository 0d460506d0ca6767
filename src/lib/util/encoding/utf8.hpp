#pragma once
// The one UTF-8 validator of the project, shared by the WebSocket connection
// (text frames, close reasons) and the JSON writer (invalid bytes).
#include <cstddef>
#include <string_view>

namespace qf::util::encoding {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
// utf8SeqLen: length of the valid sequence that starts at s[i] (1 for
// ASCII), or 0 when none starts there.
std::size_t utf8SeqLen(std::string_view s, std::size_t i);
bool validUTF8(std::string_view s);

}  // namespace qf::util::encoding
