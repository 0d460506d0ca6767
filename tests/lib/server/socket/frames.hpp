/*
 * Encodes WebSocket frames from a field-by-field description and decodes raw bytes back into
 * frames, keeping header details such as mask and length form. Tests write encoded bytes to the
 * in-memory peer, run the io_context, then decode what the peer received. Pipe declares its
 * io_context first, so it is destroyed after the connections that use its executor.
 */
#pragma once
// Hand-built frames for the connection tests, and a small independent
// parser for what the connection writes.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/net/memory-conn.hpp"
#include "lib/server/socket/conn.hpp"

namespace qf::server::socket::testing {

struct FrameSpec {
  int opcode = TextMessage;
  std::string payload;
  bool fin = true;
  bool mask = true;
  std::uint8_t rsv = 0;  // 0x40, 0x20, 0x10 bits
  std::array<std::uint8_t, 4> key = {0x12, 0x34, 0x56, 0x78};
};

// Nothing is validated, so a test can build frames that break the protocol, such as an unmasked
// client frame or a fragmented control frame.
inline std::string MakeFrame(const FrameSpec& f) {
  std::string out;
  out += static_cast<char>((f.fin ? 0x80 : 0) | f.rsv | f.opcode);
  const std::uint64_t n = f.payload.size();
  const char m = f.mask ? static_cast<char>(0x80) : 0;
  if (n <= 125) {
    out += static_cast<char>(m | static_cast<char>(n));
  } else if (n <= 65535) {
    // 126 in the low seven bits announces a big-endian 16-bit length: a 300-byte payload is
    // followed by 0x01, 0x2C.
    out += static_cast<char>(m | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n);
  } else {
    out += static_cast<char>(m | 127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>(n >> (8 * i));
  }
  if (f.mask) {
    for (auto b : f.key) out += static_cast<char>(b);
    for (std::size_t i = 0; i < n; ++i) out += static_cast<char>(f.payload[i] ^ f.key[i % 4]);
  } else {
    out += f.payload;
  }
  return out;
}

inline std::string Frame(int opcode, std::string payload, bool fin = true, bool mask = true) {
  return MakeFrame({opcode, std::move(payload), fin, mask});
}

struct WireFrame {
  bool fin = false;
  std::uint8_t rsv = 0;
  int opcode = -1;
  bool masked = false;
  // Records the form the sender chose, not the shortest one possible, so a 5-byte payload sent
  // with a 16-bit length shows 16.
  int lengthForm = 0;  // 7, 16 or 64
  std::string payload;  // unmasked
};

// Parses whole frames; `rest` gets what is left over.
inline std::vector<WireFrame> ParseFrames(std::string_view b, std::string* rest = nullptr) {
  std::vector<WireFrame> out;
  std::size_t i = 0;
  for (;;) {
    if (b.size() - i < 2) break;
    WireFrame f;
    const auto b0 = static_cast<std::uint8_t>(b[i]);
    const auto b1 = static_cast<std::uint8_t>(b[i + 1]);
    f.fin = b0 & 0x80;
    f.rsv = b0 & 0x70;
    f.opcode = b0 & 0x0F;
    f.masked = b1 & 0x80;
    std::size_t p = i + 2;
    std::uint64_t n = b1 & 0x7F;
    f.lengthForm = 7;
    if (n == 126) {
      if (b.size() - p < 2) break;
      // Each byte goes through uint8_t first; a signed char of 0x80 or more would otherwise
      // sign-extend and corrupt the length.
      n = (std::uint64_t{static_cast<std::uint8_t>(b[p])} << 8) | static_cast<std::uint8_t>(b[p + 1]);
      p += 2;
      f.lengthForm = 16;
    } else if (n == 127) {
      if (b.size() - p < 8) break;
      n = 0;
      for (int k = 0; k < 8; ++k) n = (n << 8) | static_cast<std::uint8_t>(b[p + k]);
      p += 8;
      f.lengthForm = 64;
    }
    std::array<std::uint8_t, 4> key{};
    if (f.masked) {
      if (b.size() - p < 4) break;
      for (int k = 0; k < 4; ++k) key[k] = static_cast<std::uint8_t>(b[p + k]);
      p += 4;
    }
    // Every early break leaves i at the start of the incomplete frame, so rest gets its header
    // too. Comparing with the bytes remaining also avoids overflow in p + n for a huge declared
    // length.
    if (b.size() - p < n) break;
    f.payload.assign(b.substr(p, n));
    if (f.masked) {
      for (std::size_t k = 0; k < n; ++k) f.payload[k] = static_cast<char>(f.payload[k] ^ key[k % 4]);
    }
    out.push_back(std::move(f));
    i = p + n;
  }
  if (rest) *rest = std::string(b.substr(i));
  return out;
}

// The code goes first in network byte order: 1000 becomes 0x03, 0xE8.
inline std::string CloseBody(int code, std::string_view text = {}) {
  std::string s;
  s += static_cast<char>(code >> 8);
  s += static_cast<char>(code & 0xFF);
  s += text;
  return s;
}

// A connection over an in-memory pipe; `peer` is the other end.
struct Pipe {
  explicit Pipe(bool isServer = true, int readBuf = 0, int writeBuf = 0) {
    auto [a, b] = net::NewMemoryPipe(ctx.get_executor());
    raw = a.get();
    peer = std::move(b);
    conn = NewConn(std::move(a), isServer, readBuf, writeBuf);
  }
  std::vector<WireFrame> Sent() { return ParseFrames(peer->TakeReceived()); }

  boost::asio::io_context ctx;
  net::MemoryConn* raw = nullptr;
  std::unique_ptr<net::MemoryConn> peer;
  std::shared_ptr<SocketConn> conn;
};

}  // namespace qf::server::socket::testing
