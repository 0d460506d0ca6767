#pragma once
// Permessage-deflate without context takeover: the compressing writer, the
// decompressing reader and the pools behind them.
#include <array>
#include <cstdint>
#include <memory>

#include "lib/server/socket/conn.hpp"

namespace qf::server::socket {

// Passes everything written on to `w` except the last 4 bytes, which it
// holds back: a sync flush ends in 00 00 FF FF, which the sender drops.
class truncWriter {
 public:
  explicit truncWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  asio::awaitable<IoResult> Write(asio::const_buffer p);
  const std::array<std::uint8_t, 4>& held() const { return p_; }
  int n() const { return n_; }
  Writer& w() { return *w_; }

 private:
  std::shared_ptr<Writer> w_;
  int n_ = 0;
  std::array<std::uint8_t, 4> p_{};
};

// For tests: the next `n` messages that need a compressor or decompressor
// set up a new one (not a pooled one), and that set-up fails as zlib's does
// when memory runs out.
void FailFlateSetUpsForTest(int n);

// 00 00 FF FF (dropped by the sender) and an empty final stored block, so
// that the decompressor reaches a proper end.
inline constexpr std::array<std::uint8_t, 9> deflateTail = {0x00, 0x00, 0xff, 0xff, 0x01, 0x00, 0x00, 0xff, 0xff};

}  // namespace qf::server::socket
