/*
 * Carries out ConnStream's reads and writes as coroutines over a NetConn and translates its errors
 * into Asio codes.
 */
#include "lib/net/conn-stream.hpp"

namespace qf::net {

boost::system::error_code ToErrorCode(const Error& e) {
  if (!e) return {};
  if (e == ErrEOF) return asio::error::eof;
  if (const auto* ne = e.As<NetError>(); ne && ne->Timeout()) return asio::error::timed_out;
  return asio::error::connection_aborted;
}

asio::awaitable<ConnStream::result> ConnStream::readSome(NetConn& c, asio::mutable_buffer b) {
  // An empty buffer completes at once, without asking the connection.
  if (b.size() == 0) co_return result{};
  auto r = co_await c.ReadSome(b);
  if (!r) co_return result{ToErrorCode(r.error()), 0};
  co_return result{{}, *r};
}

asio::awaitable<ConnStream::result> ConnStream::writeAll(NetConn& c, std::vector<asio::const_buffer> b) {
  std::size_t n = 0;
  for (const auto& x : b) n += x.size();
  if (n == 0) co_return result{};
  // Write yields an error but no count, so a failure reports zero bytes.
  if (Error e = co_await c.Write(b)) co_return result{ToErrorCode(e), 0};
  co_return result{{}, n};
}

}  // namespace qf::net
