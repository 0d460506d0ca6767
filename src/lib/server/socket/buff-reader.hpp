#pragma once
// The buffered reader under the connection's receiving side: it looks at
// and consumes the bytes of a raw stream, and holds no buffer while the peer
// is silent.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "lib/asio/asio.hpp"
#include "lib/net/net-conn.hpp"
#include "lib/server/socket/lent-buffer.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

// A byte count that may come with an error (a read can deliver bytes and
// report the end of the message at once).
struct IoResult {
  std::size_t n = 0;
  Error err;
};

// Told once that input has arrived (Conn::WhenInput). It must outlive the
// wait.
class InputListener {
 public:
  virtual void OnInput() = 0;

 protected:
  ~InputListener() = default;
};

// A buffered reader over a raw connection: look at buffered bytes in place,
// consume them, or read through. A read error is kept and reported once the
// buffered bytes are used up. While nothing is buffered and the peer is
// silent the reader holds no buffer: it waits for readability first.
class BuffReader final : private net::ReadableListener {
 public:
  // `size` is capped at kMaxSize: the read offsets are 32 bits, which keeps
  // the reader (one per connection) in the smaller allocation class.
  BuffReader(net::NetConn& conn, std::size_t size) : conn_(conn), buf_(std::min(size, kMaxSize)) {}

  static constexpr std::size_t kMaxSize = std::numeric_limits<std::uint32_t>::max();

  std::size_t Size() const { return buf_.size(); }
  std::size_t Buffered() const { return w_ - r_; }
  // The buffered bytes; null when none (no buffer held).
  std::uint8_t* Data() { return buf_.Held() ? buf_.Peek() + r_ : nullptr; }
  bool HoldsBuffer() const { return buf_.Held(); }
  const Error& Err() const { return err_; }

  // Buffers at least n bytes (n <= Size()) unless the stream fails first;
  // the error is that failure (ErrEOF at the end of the stream).
  asio::awaitable<Error> Fill(std::size_t n);
  // Consumes n buffered bytes (n <= Buffered()).
  void Discard(std::size_t n) { r_ += static_cast<std::uint32_t>(n); }
  // Consumes n bytes, reading through the stream for those not buffered.
  asio::awaitable<Error> Skip(std::int64_t n);
  // Up to p.size() bytes: from the buffer when it holds any, else straight
  // from the stream for large reads, else through one refill.
  asio::awaitable<IoResult> Read(asio::mutable_buffer p);
  // The part of Read that needs no I/O: copies buffered bytes.
  std::size_t ReadBuffered(asio::mutable_buffer p);
  // With nothing buffered: waits for input and buffers what came. A failure
  // is kept for the next read (and returned).
  asio::awaitable<Error> WaitInput() { return refillEmpty(); }
  // With nothing buffered: takes what has arrived without waiting; true
  // when that settled it (bytes, or a failure kept for the next read).
  bool Poll();
  // The same, taking the buffer if it is not held: true with bytes buffered.
  bool TakeArrived();
  // With nothing buffered: tells `l` once input is buffered or the stream
  // has failed (the failure kept for the next read). The loop finishes its
  // turn first and then reads: a busy peer's next bytes are then taken
  // without a wait; only when none have come does it wait for readability,
  // holding no buffer. A peer that answers slower than that (one request,
  // then a wait for the answer) would make every look a read that finds
  // nothing: after n such looks in a row the reader waits at once for the
  // next 2^n - 1 inputs (at most 63) before it looks again.
  void WhenInput(InputListener& l);

 private:
  // Refills the buffer when it holds no unread bytes.
  asio::awaitable<Error> refillEmpty();
  // Takes what the stream holds without waiting; true when that settled the
  // refill (bytes arrived, or `out` holds the error).
  bool tryFill(Error& out);
  bool fillNow(Error& out);
  void OnReadable(Error e) override;
  void lookFoundNothing();

  net::NetConn& conn_;
  LentBuffer buf_;
  std::uint32_t r_ = 0;
  std::uint32_t w_ = 0;
  Error err_;
  InputListener* waiting_ = nullptr;  // told when the wait ends
  // The wait ends with a look that may find nothing (WhenReadableSoon).
  bool looking_ = false;
  static constexpr std::uint8_t kMaxMissedLooks = 6;
  std::uint8_t missedLooks_ = 0;  // looks in a row that found nothing
  std::uint8_t looksToSkip_ = 0;  // inputs waited for at once before the next look
};

}  // namespace qf::server::socket
