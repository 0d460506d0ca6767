/*
 * Draws the ids from a generator that each thread seeds at its first NewTraceParent, then formats
 * them on request. Header and TraceIDHex read the same stored bytes, so both give the same trace
 * id.
 */
#include "gateway/external/grpc/trace.hpp"

#include <algorithm>
#include <cstring>
#include <span>

#include <openssl/rand.h>

#include "lib/util/errors/error.hpp"

namespace qf::gateway::external::grpc {

namespace {

// xoshiro256**: fast, and unpredictable enough for ids once its state comes
// from the CSPRNG; ids need to be unique and unguessable in practice, not
// secret keys.
class idSource {
 public:
  idSource() {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(s_.data()), sizeof s_) != 1) {
      Fatal("GRPC: no random bytes for trace ids");
    }
  }
  std::uint64_t Next() {
    const std::uint64_t out = rotl(s_[1] * 5, 7) * 9;
    // Taken before s_[1] changes below; the order of these steps is part of the generator.
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
    return out;
  }
  void Fill(std::span<std::uint8_t> out) {
    // Draws again while every byte is zero. `out` must not be empty: all_of holds for an empty
    // range, so the loop would never end.
    do {
      for (std::size_t i = 0; i < out.size(); i += 8) {
        const std::uint64_t v = Next();
        std::memcpy(out.data() + i, &v, std::min<std::size_t>(8, out.size() - i));
      }
    } while (std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; }));
  }

 private:
  // `k` must stay within 1 to 63, as a shift by 64 is undefined.
  static std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
  std::array<std::uint64_t, 4> s_{};
};

void appendHex(std::string& out, std::span<const std::uint8_t> bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  for (const std::uint8_t b : bytes) {
    // High nibble first: 0x4f gives "4f".
    out += hex[b >> 4];
    out += hex[b & 0x0f];
  }
}

}  // namespace

std::string TraceParent::Header() const {
  std::string out = "00-";
  // 3 + 32 + 1 + 16 + 3 characters.
  out.reserve(55);
  appendHex(out, TraceID);
  out += '-';
  appendHex(out, ParentID);
  out += "-01";
  return out;
}

std::string TraceParent::TraceIDHex() const {
  std::string out;
  out.reserve(32);
  appendHex(out, TraceID);
  return out;
}

TraceParent NewTraceParent() {
  thread_local idSource source;
  TraceParent t;
  source.Fill(t.TraceID);
  source.Fill(t.ParentID);
  return t;
}

}  // namespace qf::gateway::external::grpc
