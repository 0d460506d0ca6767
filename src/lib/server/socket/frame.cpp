// Frame headers and close payloads.
#include "lib/server/socket/frame.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/util/encoding/utf8.hpp"

namespace qf::server::socket {

// Parses from byte 0 of `b` on each call and consumes nothing. When `b` is too short it returns
// with `need` set to the total header bytes required so far, and `h` may then be partly filled, so
// use `h` only once the status is ok.
HeaderParse parseFrameHeader(std::span<const std::uint8_t> b, bool isServer, bool readFinal, bool canDecompress,
                             FrameHeader& h) {
  HeaderParse r;
  if (b.size() < 2) {
    r.need = 2;
    return r;
  }
  std::uint8_t b0 = b[0];
  const std::uint8_t b1 = b[1];
  h.fin = (b0 & 0x80) != 0;
  h.opcode = b0 & 0x0F;
  h.compressed = false;
  // The accepted bit is cleared so that the reserved-bit test below does not see it; without
  // `canDecompress` it stays set and the frame is refused.
  if (canDecompress && (b0 & 0x40) != 0) {
    h.compressed = true;
    b0 &= static_cast<std::uint8_t>(~0x40);
  }
  const auto fail = [&r](std::string m) {
    r.status = HeaderStatus::protocolError;
    r.message = std::move(m);
    return r;
  };
  if (const int rsv = b0 & 0x70; rsv != 0) return fail(fmt::format("unexpected reserved bits 0x{:x}", rsv));
  const int len7 = b1 & 0x7F;
  switch (h.opcode) {
    case ContinuationFrame:
      if (readFinal) return fail("continuation after final message frame");
      break;
    case TextMessage:
    case BinaryMessage:
      if (!readFinal) return fail("message start before final message frame");
      break;
    case CloseMessage:
    case PingMessage:
    case PongMessage:
      // Lengths 126 and 127 announce an extended length, so an oversized control frame is refused
      // here, before its length bytes have arrived.
      if (len7 > maxControlFramePayloadSize) return fail("control frame length > 125");
      if (!h.fin) return fail("control frame not final");
      break;
    default:
      return fail(fmt::format("unknown opcode {}", h.opcode));
  }
  std::size_t size = 2;
  if (len7 == 126) {
    size = 4;
    if (b.size() < size) {
      r.need = size;
      return r;
    }
    h.length = (std::uint64_t{b[2]} << 8) | b[3];
  } else if (len7 == 127) {
    size = 10;
    if (b.size() < size) {
      r.need = size;
      return r;
    }
    h.length = 0;
    for (int i = 2; i < 10; ++i) h.length = (h.length << 8) | b[i];
    // The most significant bit must be 0; a larger length cannot be counted.
    if (h.length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail("invalid payload length");
    }
  } else {
    h.length = static_cast<std::uint64_t>(len7);
  }
  h.masked = (b1 & 0x80) != 0;
  // A server takes only masked frames and a client only unmasked ones; testing this first avoids
  // waiting for key bytes of a frame that fails anyway.
  if (h.masked != isServer) return fail("incorrect mask flag");
  if (h.masked) {
    if (b.size() < size + 4) {
      r.need = size + 4;
      return r;
    }
    std::memcpy(h.maskKey.data(), b.data() + size, 4);
    size += 4;
  }
  // Header bytes only, without payload: a masked frame with a 16-bit length gives 2 + 2 + 4 = 8.
  h.size = size;
  r.status = HeaderStatus::ok;
  r.need = size;
  return r;
}


namespace {
// Codes 1000..1015 as the peer may send them; 1005, 1006 and 1015 are for
// local reporting only.
constexpr std::array<bool, 16> validCloseCodes = [] {
  std::array<bool, 16> t{};
  for (int c : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013}) t[c - 1000] = true;
  return t;
}();

}  // namespace

bool isValidReceivedCloseCode(int code) {
  if (code >= 1000 && code < 1016) return validCloseCodes[code - 1000];
  return code >= 3000 && code <= 4999;
}

namespace {

// Never splits a character, nor keeps bytes that are not one.
std::string_view fitCloseReason(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t n = util::encoding::utf8SeqLen(text, end);
    // A zero length would never advance `end`, so it ends the loop, and valid text after that
    // point is dropped too.
    if (n == 0 || end + n > maxCloseReasonSize) break;
    end += n;
  }
  return text.substr(0, end);
}

}  // namespace

std::string FormatCloseMessage(int closeCode, std::string_view text) {
  // 1005 must not appear on the wire, so the payload is empty and `text` is ignored.
  if (closeCode == CloseNoStatusReceived) return {};
  text = fitCloseReason(text);
  std::string out(2 + text.size(), '\0');
  // High byte first: 1000 becomes 0x03 0xE8.
  out[0] = static_cast<char>((closeCode >> 8) & 0xFF);
  out[1] = static_cast<char>(closeCode & 0xFF);
  std::copy(text.begin(), text.end(), out.begin() + 2);
  return out;
}

// Writes the header right-aligned, so that it ends where the payload, or a client's masking key,
// begins. A client header ends at 10, leaving bytes 10 to 13 for the key, which is not written
// here. The result is the index of the first header byte: a server frame of length 300 starts at
// 10 and holds b0, 126, 0x01, 0x2C.
std::size_t putFrameHeader(std::uint8_t* buf, std::uint8_t b0, bool client, std::uint64_t length) {
  const std::size_t end = client ? 10 : 14;
  std::uint8_t b1 = client ? 0x80 : 0x00;
  std::size_t start;
  if (length <= 125) {
    start = end - 2;
    buf[start + 1] = b1 | static_cast<std::uint8_t>(length);
  } else if (length <= 65535) {
    start = end - 4;
    buf[start + 1] = b1 | 126;
    buf[start + 2] = static_cast<std::uint8_t>(length >> 8);
    buf[start + 3] = static_cast<std::uint8_t>(length);
  } else {
    start = end - 10;
    buf[start + 1] = b1 | 127;
    for (int i = 0; i < 8; ++i) buf[start + 2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  }
  buf[start] = b0;
  return start;
}

}  // namespace qf::server::socket
