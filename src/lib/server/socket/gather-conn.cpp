/*
 * Forwards reads and writes to an inner connection, but collects written bytes in one string while
 * holding is on. The first write after the hold ends puts that string ahead of its own buffers and
 * passes both on as one list, which keeps the byte order. Turning the hold off sends nothing by
 * itself.
 */
#include "lib/server/socket/gather-conn.hpp"

namespace qf::server::socket {

namespace {
// A burst buffer larger than this is not kept for the next burst.
constexpr std::size_t kKeepCapacity = 4096;

std::size_t total(std::span<const asio::const_buffer> bufs) {
  std::size_t n = 0;
  for (const auto& b : bufs) n += b.size();
  return n;
}
}  // namespace

asio::awaitable<Result<std::size_t>> GatherConn::ReadSome(asio::mutable_buffer buf) {
  readerWaiting_ = true;
  auto r = co_await inner_->ReadSome(buf);
  readerWaiting_ = false;
  co_return r;
}

void GatherConn::append(std::span<const asio::const_buffer> bufs) {
  for (const auto& b : bufs) held_.append(static_cast<const char*>(b.data()), b.size());
}

void GatherConn::drop(std::size_t n) {
  held_.erase(0, n);
  if (held_.empty() && held_.capacity() > kKeepCapacity) std::string().swap(held_);
}

std::size_t GatherConn::TryWrite(std::span<const asio::const_buffer> bufs, Error& err) {
  if (holding_) {
    append(bufs);
    return total(bufs);
  }
  if (held_.empty()) return inner_->TryWrite(bufs, err);
  std::vector<asio::const_buffer> all;
  all.reserve(bufs.size() + 1);
  all.emplace_back(held_.data(), held_.size());
  all.insert(all.end(), bufs.begin(), bufs.end());
  const std::size_t n = inner_->TryWrite(all, err);
  // The caller is told only of its own bytes: with 100 held and 50 new, 60 written leaves 40 held
  // and returns 0, while 120 written returns 20.
  if (n < held_.size()) {
    drop(n);
    return 0;
  }
  const std::size_t mine = n - held_.size();
  drop(held_.size());
  return mine;
}

asio::awaitable<Error> GatherConn::Write(std::span<const asio::const_buffer> bufs) {
  if (holding_) {
    append(bufs);
    co_return Error{};
  }
  if (held_.empty()) co_return co_await inner_->Write(bufs);
  std::string pending;
  // Moved out so that the bytes stay put while the write is suspended; a held write meanwhile
  // appends to `held_` and could reallocate it.
  pending.swap(held_);
  std::vector<asio::const_buffer> all;
  all.reserve(bufs.size() + 1);
  all.emplace_back(pending.data(), pending.size());
  all.insert(all.end(), bufs.begin(), bufs.end());
  Error err = co_await inner_->Write(all);
  if (pending.capacity() <= kKeepCapacity && held_.empty()) {
    pending.clear();
    held_.swap(pending);
  }
  co_return err;
}

}  // namespace qf::server::socket
