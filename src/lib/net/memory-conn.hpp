#pragma once
// An in-memory duplex byte stream: two ends on one loop, what one end writes
// the other reads. For tests, fuzzing and benchmarks: an end can fail its
// n-th read or write and can deliver its reads in pieces of chosen sizes.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/net/net-conn.hpp"

namespace qf::net {

struct memoryPipe;

class MemoryConn final : public NetConn {
 public:
  MemoryConn(std::shared_ptr<memoryPipe> pipe, int side);
  ~MemoryConn() override;

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  asio::awaitable<Error> WaitReadable() override;
  void WhenReadable(ReadableListener& l) override;
  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override;
  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, Error& err) override;
  void SetReadDeadline(Deadline t) override;
  void SetWriteDeadline(Deadline t) override;
  Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  asio::any_io_executor get_executor() override;

  // The n-th read or write from now (0: the next one) fails with `err`
  // (an empty err: a non-temporary NetError "injected failure"). -1 disarms.
  void FailRead(int n, Error err = {});
  void FailWrite(int n, Error err = {});
  // Each later read delivers at most the next of `sizes` bytes (0 entries
  // are skipped); once the list is used up reads are not limited.
  void SetReadPieces(std::vector<std::size_t> sizes);

  // Without suspending: writes `data` to the other end as Write would.
  Error WriteNow(std::string_view data);
  // Without suspending: takes every byte that has arrived and is unread.
  std::string TakeReceived();
  // Bytes arrived and not yet read.
  std::size_t Buffered() const;
  // Ends the stream towards the other end (it reads EOF once it drained
  // what was written); this end can still read.
  void CloseWrite();

  // Counts of ReadSome and Write calls so far.
  int Reads() const { return reads_; }
  int Writes() const { return writes_; }

 private:
  std::shared_ptr<memoryPipe> pipe_;
  int side_;
  Deadline writeDeadline_{};
  int reads_ = 0;
  int writes_ = 0;
  int failReadAt_ = -1;
  int failWriteAt_ = -1;
  Error failReadErr_;
  Error failWriteErr_;
  std::vector<std::size_t> pieces_;
  std::size_t piece_ = 0;
};

// The two ends of a new pipe, both bound to `ex`.
std::pair<std::unique_ptr<MemoryConn>, std::unique_ptr<MemoryConn>> NewMemoryPipe(asio::any_io_executor ex);

}  // namespace qf::net
