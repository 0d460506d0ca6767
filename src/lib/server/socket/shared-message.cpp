/*
 * Fixes a message's type and frame head at construction.
 */
#include "lib/server/socket/shared-message.hpp"

#include "lib/server/socket/conn-error.hpp"
#include "lib/server/socket/frame.hpp"

namespace qf::server::socket {

// bytes_ must stay declared before type_, which reads it.
SharedMessage::SharedMessage(std::string bytes)
    : bytes_(std::move(bytes)), type_(validUTF8(bytes_) ? TextMessage : BinaryMessage) {
  // 0x80 is the FIN bit; 5 bytes need a 2-byte head, starting at 12.
  headStart_ = static_cast<std::uint8_t>(
      putFrameHeader(head_.data(), static_cast<std::uint8_t>(0x80 | type_), false, bytes_.size()));
}

}  // namespace qf::server::socket
