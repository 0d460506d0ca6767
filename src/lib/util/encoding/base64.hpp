#pragma once
// Base64 in the two forms the gateway meets: the standard alphabet with
// padding (push payloads) and the URL alphabet without padding (the
// segments of a JSON Web Token).
#include <optional>
#include <string>
#include <string_view>

namespace qf::util::encoding {

// Standard alphabet, padded to a multiple of four; nothing else allowed.
// Empty when `text` is not such a text.
std::optional<std::string> DecodeBase64(std::string_view text);

// URL alphabet ("-" and "_"), no padding, decoded strictly: bits past the
// last whole byte must be zero, so that one byte string has one spelling.
std::optional<std::string> DecodeBase64URL(std::string_view text);
std::string EncodeBase64URL(std::string_view bytes);

}  // namespace qf::util::encoding
