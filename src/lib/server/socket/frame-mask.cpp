#include "lib/server/socket/frame.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <openssl/rand.h>

#include <cstring>

#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

namespace {
inline std::uint32_t keyWord(const std::array<std::uint8_t, 4>& key, int pos) {
  // The key rotated so that its first byte is the one for position `pos`.
  std::uint8_t k[4] = {key[pos & 3], key[(pos + 1) & 3], key[(pos + 2) & 3], key[(pos + 3) & 3]};
  std::uint32_t w;
  std::memcpy(&w, k, 4);
  return w;
}
}  // namespace

int maskBytes(const std::array<std::uint8_t, 4>& key, int pos, std::span<std::uint8_t> b) {
  std::uint8_t* p = b.data();
  std::size_t n = b.size();
  pos &= 3;
  if (n < 16) {
    for (std::size_t i = 0; i < n; ++i) p[i] ^= key[(pos + i) & 3];
    return static_cast<int>((pos + n) & 3);
  }
  // Byte by byte up to an 8-byte boundary, then whole words.
  const std::size_t lead = (8 - (reinterpret_cast<std::uintptr_t>(p) & 7)) & 7;
  for (std::size_t i = 0; i < lead; ++i) p[i] ^= key[(pos + i) & 3];
  p += lead;
  n -= lead;
  pos = static_cast<int>((pos + lead) & 3);
  const std::uint32_t w32 = keyWord(key, pos);
  const std::uint64_t w64 = (static_cast<std::uint64_t>(w32) << 32) | w32;
  // The key repeats every 4 bytes, so every 16- and 8-byte block starting at
  // a multiple of 4 from here uses the same word; pos stays unchanged.
#if defined(__SSE2__)
  const __m128i w128 = _mm_set1_epi32(static_cast<int>(w32));
  while (n >= 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i b2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 48));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), _mm_xor_si128(a, w128));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 16), _mm_xor_si128(b2, w128));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 32), _mm_xor_si128(c, w128));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 48), _mm_xor_si128(d, w128));
    p += 64;
    n -= 64;
  }
#endif
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    v ^= w64;
    std::memcpy(p, &v, 8);
    p += 8;
    n -= 8;
  }
  for (std::size_t i = 0; i < n; ++i) p[i] ^= key[(pos + i) & 3];
  return static_cast<int>((pos + n) & 3);
}

// Masking keys must not be predictable from earlier ones, so they come from
// the system's cryptographic generator, fetched in blocks.
std::array<std::uint8_t, 4> newMaskKey() {
  thread_local std::array<std::uint8_t, 256> pool;
  thread_local std::size_t used = pool.size();
  if (used == pool.size()) {
    if (RAND_bytes(pool.data(), static_cast<int>(pool.size())) != 1) Fatal("websocket: no random bytes for masking keys");
    used = 0;
  }
  std::array<std::uint8_t, 4> key;
  std::memcpy(key.data(), pool.data() + used, 4);
  used += 4;
  return key;
}

}  // namespace qf::server::socket
