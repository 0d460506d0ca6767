// Arbitrary bytes as the payload of a push message, and as what a Redis
// server sends, cut where the first byte says: a decoded message names its
// target type, and the reply reader yields the same replies however the
// bytes arrive.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "gateway/external/redis/pubsub.hpp"
#include "gateway/external/redis/reply.hpp"
#include "gateway/subscribe/message.hpp"

namespace {

namespace r = qf::gateway::external::redis;

bool same(const r::Reply& a, const r::Reply& b) {
  if (a.kind != b.kind || a.str != b.str || a.integer != b.integer || a.elements.size() != b.elements.size())
    return false;
  for (std::size_t i = 0; i < a.elements.size(); ++i)
    if (!same(a.elements[i], b.elements[i])) return false;
  return true;
}

// Every reply of `in`, fed `piece` bytes at a time; false after a protocol
// error.
bool replies(std::string_view in, std::size_t piece, std::vector<r::Reply>& out) {
  r::ReplyReader reader;
  for (std::size_t off = 0; off < in.size(); off += piece) {
    if (reader.Feed(in.substr(off, piece))) return false;
    for (;;) {
      auto next = reader.Next();
      if (!next) return false;
      if (!*next) break;
      (void)r::Classify(**next);
      out.push_back(std::move(**next));
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  auto m = qf::gateway::subscribe::DecodeMessage(in);
  if (m && qf::gateway::subscribe::String(m->TargetType).empty()) std::abort();

  if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 7;
  const std::string_view rest = in.substr(1);
  std::vector<r::Reply> whole, pieces;
  const bool okWhole = replies(rest, rest.size() + 1, whole);
  const bool okPieces = replies(rest, piece, pieces);
  if (okWhole != okPieces) std::abort();
  if (okWhole) {
    if (whole.size() != pieces.size()) std::abort();
    for (std::size_t i = 0; i < whole.size(); ++i)
      if (!same(whole[i], pieces[i])) std::abort();
  }
  return 0;
}
