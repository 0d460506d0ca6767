/*
 * Carries a connection's bytes over the dialled socket alone, by handing each call to a
 * net::TcpConn that the stream owns.
 */
#include "gateway/external/redis/stream.hpp"

#include <span>

namespace qf::gateway::external::redis {

namespace {

class plainStream final : public Stream {
 public:
  explicit plainStream(Socket s) : conn_(net::NewTcpConn(std::move(s))) {}

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override {
    co_return co_await conn_->ReadSome(buf);
  }
  asio::awaitable<Error> Write(asio::const_buffer buf) override {
    // The span is a list of one, pointing at the parameter in this coroutine's frame, which lives
    // until the awaited write ends.
    co_return co_await conn_->Write(std::span<const asio::const_buffer>(&buf, 1));
  }
  void Close() override { (void)conn_->Close(); }
  Socket* Bare() override { return &conn_->socket(); }

 private:
  std::unique_ptr<net::TcpConn> conn_;
};

}  // namespace

std::unique_ptr<Stream> PlainStream(Stream::Socket socket) { return std::make_unique<plainStream>(std::move(socket)); }

}  // namespace qf::gateway::external::redis
