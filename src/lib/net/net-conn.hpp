#pragma once
// A raw byte-stream connection with read and write deadlines, the way the
// WebSocket connection and the HTTP take-over see a network connection.
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

#include <boost/asio/buffer.hpp>

#include "lib/asio/asio.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::net {

using Clock = std::chrono::steady_clock;
// A point in time after which a pending operation fails with a time-out.
// The default value means no deadline.
using Deadline = Clock::time_point;
inline constexpr Deadline kNoDeadline{};

// Told once that a wait for readability (WhenReadable) has ended, with what
// WaitReadable would return. It must outlive the wait: the waiting
// operation keeps a reference and nothing else.
class ReadableListener {
 public:
  virtual void OnReadable(Error e) = 0;

 protected:
  ~ReadableListener() = default;
};

class NetConn {
 public:
  virtual ~NetConn() = default;

  // Reads at least one byte into `buf`. The end of the stream is ErrEOF; a
  // passed read deadline is a NetError with Timeout() true.
  virtual asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) = 0;

  // Waits until a read would not wait: bytes, the end of the stream or a
  // failure have arrived. Lets a reader hold no buffer while the peer is
  // silent. Honours the read deadline like ReadSome; the default returns at
  // once (ReadSome then does the waiting).
  virtual asio::awaitable<Error> WaitReadable() { co_return Error{}; }

  // The same wait without a coroutine or a handler to keep: `l` is told
  // once, so a silent peer costs one pending operation. The default tells
  // it at once (through the loop).
  virtual void WhenReadable(ReadableListener& l);

  // For a reader that has just taken all there was: `l` is told once the
  // loop has finished its turn, and the next TryRead asks the stream again.
  // A busy peer's next bytes have often arrived by then, so one read takes
  // them without a wait; `l` may be told with nothing there (TryRead then
  // returns 0), and waits with WhenReadable. The default is WhenReadable.
  virtual void WhenReadableSoon(ReadableListener& l) { WhenReadable(l); }

  // Reads what has arrived into `buf`, without waiting; 0 with no error in
  // `err`: nothing yet, or possibly nothing since the last read took all
  // there was: wait for readability before asking again. The end of the
  // stream is ErrEOF in `err`.
  virtual std::size_t TryRead(asio::mutable_buffer /*buf*/, Error& /*err*/) { return 0; }

  // Writes every byte of `bufs`, in order, as one contiguous stretch of the
  // stream. A passed write deadline is a NetError with Timeout() true.
  virtual asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) = 0;

  // Writes what it can of `bufs` at once, without waiting; returns the byte
  // count (the rest, if any, goes through Write). A failure is put in `err`.
  // Lets a writer skip the suspension when the stream has room.
  virtual std::size_t TryWrite(std::span<const asio::const_buffer> /*bufs*/, Error& /*err*/) { return 0; }

  // A deadline applies to the operation pending when it is set and to every
  // later one, until changed. Safe to call from the connection's loop only.
  // Setting one only records the time, so it cannot fail.
  virtual void SetReadDeadline(Deadline t) = 0;
  virtual void SetWriteDeadline(Deadline t) = 0;

  // Closes the connection at once; pending operations complete with an error.
  virtual Error Close() = 0;

  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;

  // The loop this connection belongs to.
  virtual asio::any_io_executor get_executor() = 0;
};

}  // namespace qf::net
