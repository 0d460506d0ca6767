#pragma once
// The bytes of one outgoing message, held once however many connections it
// goes to: a push to 10,000 sessions is one buffer and 10,000 references,
// and a session that cannot write it at once keeps a reference, not a copy.
// A server's frame is not masked, so the head of the one frame a message
// goes out in depends only on its length and its type: it is built here,
// once, with the type (text when the bytes are valid UTF-8, since a peer
// must fail a text message that is not; binary otherwise).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "lib/asio/asio.hpp"

namespace qf::server::socket {

class SharedMessage {
 public:
  explicit SharedMessage(std::string bytes);
  SharedMessage(const SharedMessage&) = delete;
  SharedMessage& operator=(const SharedMessage&) = delete;

  std::string_view Bytes() const { return bytes_; }
  std::size_t Size() const { return bytes_.size(); }
  // TextMessage or BinaryMessage.
  int Type() const { return type_; }
  // The head of the message as one final, unmasked, uncompressed frame.
  asio::const_buffer ServerHead() const {
    return asio::const_buffer(head_.data() + headStart_, head_.size() - headStart_);
  }

 private:
  std::string bytes_;
  int type_;
  std::array<std::uint8_t, 14> head_{};  // the head ends at its end
  std::uint8_t headStart_ = 0;
};

using SharedMessagePtr = std::shared_ptr<const SharedMessage>;

inline SharedMessagePtr NewSharedMessage(std::string bytes) {
  return std::make_shared<const SharedMessage>(std::move(bytes));
}

}  // namespace qf::server::socket
