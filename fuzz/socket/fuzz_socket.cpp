// Feeds arbitrary bytes to a server-mode connection. The first byte picks
// the set-up (decompressor, read limit, buffer size) and the sizes in which
// the stream arrives, so that frames are cut at arbitrary boundaries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "lib/net/memory-conn.hpp"
#include "lib/server/socket/conn.hpp"

namespace sock = qf::server::socket;

namespace {

qf::asio::awaitable<void> readAll(std::shared_ptr<sock::SocketConn> c, bool viaReader) {
  for (int i = 0; i < 64; ++i) {
    if (viaReader) {
      auto nr = co_await c->NextReader();
      if (nr.err) co_return;
      char buf[97];
      for (;;) {
        auto r = co_await nr.reader->Read(qf::asio::buffer(buf));
        if (r.err) break;
      }
    } else {
      auto m = co_await c->ReadMessage();
      if (m.err) co_return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::uint8_t split = data[1];
  data += 2;
  size -= 2;

  boost::asio::io_context ctx;
  auto [a, b] = qf::net::NewMemoryPipe(ctx.get_executor());
  qf::net::MemoryConn* raw = a.get();
  const int readBuf = (mode & 0x04) ? 125 : 0;
  auto c = sock::NewConn(std::move(a), true, readBuf, 0);
  if (mode & 0x01) c->SetNewDecompressionReader(sock::DecompressNoContextTakeover);
  if (mode & 0x02) c->SetReadLimit(1 + (split * 37));

  // Piece sizes from the second byte: 1..16, repeating.
  std::vector<std::size_t> pieces;
  for (std::size_t i = 0, n = 0; n < size; ++i) {
    const std::size_t p = 1 + ((split + i * 7) % 16);
    pieces.push_back(p);
    n += p;
  }
  if (split & 0x80) raw->SetReadPieces(std::move(pieces));

  (void)b->WriteNow(std::string(reinterpret_cast<const char*>(data), size));  // a fresh pipe takes any size
  b->CloseWrite();
  qf::asio::co_spawn(ctx, readAll(c, (mode & 0x08) != 0), qf::asio::detached);
  ctx.run();
  b->TakeReceived();
  return 0;
}
