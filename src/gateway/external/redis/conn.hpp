#pragma once
// One Redis connection over a Stream (a TCP or Unix socket, or TLS over
// one), bound to the executor it was made on: every operation runs there. One task may
// receive while another sends (a pub/sub receive loop beside the
// subscribe calls); two receives or two sends at once are a programming
// error. The caller keeps the connection alive (it is shared) while an
// operation runs.
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "gateway/external/redis/reply.hpp"
#include "gateway/external/redis/stream.hpp"
#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::gateway::external::redis {

class Pool;

// Every operation after Close, unless the connection had failed before.
extern const Error ErrClosed;

class Conn {
 public:
  // A connection over `stream`; `pool` (may be null) gets it back on Close.
  Conn(asio::any_io_executor ex, std::unique_ptr<Stream> stream, ReplyReader reader, std::shared_ptr<Pool> pool);
  // A connection whose every operation fails with `err` (a failed dial).
  static std::shared_ptr<Conn> Failed(asio::any_io_executor ex, Error err);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  asio::any_io_executor GetExecutor() const { return ex_; }
  // The error that broke the connection (its dial, a read, a write or the
  // protocol); empty while it works.
  Error Err() const { return err_; }

  // Writes one command and flushes it.
  asio::awaitable<Error> Send(std::vector<std::string> args);
  // Writes the commands in one write (a pipeline): their replies come in
  // the same order, one Receive each.
  asio::awaitable<Error> SendAll(const std::vector<std::vector<std::string>>& commands);
  // Waits for the next reply. A reply of kind Error is a reply, not a
  // failure; a failure breaks the connection for good.
  asio::awaitable<Result<Reply>> Receive();
  // The next reply when it has been read already, without waiting: none
  // when a Receive would have to read; a failure as Receive reports it.
  Result<std::optional<Reply>> TryReceive();
  // Send, then Receive its reply.
  asio::awaitable<Result<Reply>> Do(std::vector<std::string> args);

  // Lets replies describe a cluster or a sentinel set (long arrays, nested).
  void ExpectTopology() { reader_.LimitArrays(kMaxTopologyElements); }

  // Gives the connection back to its pool, which keeps it idle when it is
  // whole and owes no reply, and closes it otherwise. Pending operations
  // end with an error. A second Close does nothing.
  Error Close();

 private:
  void fail(Error e);

  asio::any_io_executor ex_;
  std::unique_ptr<Stream> stream_;
  ReplyReader reader_;
  std::shared_ptr<Pool> pool_;
  Error err_;
  bool closed_ = false;
  bool reading_ = false;
  bool writing_ = false;
  // Subscribed or monitoring: the server sends without being asked, so the
  // connection cannot serve anyone else.
  bool pushMode_ = false;
  std::size_t owed_ = 0;  // replies to commands sent and not yet received
  std::chrono::steady_clock::time_point created_ = std::chrono::steady_clock::now();
  std::array<char, 16384> buf_;

  friend class Pool;
};

}  // namespace qf::gateway::external::redis
