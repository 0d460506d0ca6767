/*
 * Joins two ends in memory: a write appends to the buffer the other end reads, and a read that
 * finds nothing sleeps on that direction's timer. Writes, closes and new read deadlines cancel the
 * timer while a wait is pending; the woken reader then checks the state afresh, so the wait's
 * error code is ignored. Both ends share one memoryPipe without a lock, so they must be used on
 * one loop.
 */
#include "lib/net/memory-conn.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>

namespace qf::net {

namespace {
const Error errInjected = Error::Make<NetError>("injected failure", false, false);
const Error errTimeout = Error::Make<NetError>("i/o timeout", true, true);
}  // namespace

// One direction of the pipe: bytes written by one side, read by the other.
struct memoryDirection {
  std::string data;
  std::size_t off = 0;
  bool writeClosed = false;  // the writer ended the stream
  bool readClosed = false;   // the reader closed its end
  Deadline readDeadline{};
  // A direction has one flag and one timer, so it supports a single wait at a time: setting the
  // expiry for a second would cancel the first.
  bool readPending = false;
  std::optional<asio::steady_timer> wake;  // a pending read sleeps on it
};

struct memoryPipe {
  explicit memoryPipe(asio::any_io_executor e) : ex(std::move(e)) {
    // A timer cannot exist without an executor, hence the optional filled here.
    for (auto& d : dirs) d.wake.emplace(ex);
  }
  asio::any_io_executor ex;
  memoryDirection dirs[2];  // dirs[i] is read by side i
};

MemoryConn::MemoryConn(std::shared_ptr<memoryPipe> pipe, int side) : pipe_(std::move(pipe)), side_(side) {}

MemoryConn::~MemoryConn() { (void)Close(); }  // a destructor has nobody to tell

asio::awaitable<Result<std::size_t>> MemoryConn::ReadSome(asio::mutable_buffer buf) {
  const int call = reads_++;
  if (call == failReadAt_) {
    failReadAt_ = -1;
    co_return failReadErr_ ? failReadErr_ : errInjected;
  }
  memoryDirection& d = pipe_->dirs[side_];
  // The order of the checks matters: buffered bytes are delivered even after the writer closed or
  // the deadline passed.
  for (;;) {
    if (d.readClosed) co_return ErrClosedPipe;
    const std::size_t avail = d.data.size() - d.off;
    if (avail > 0) {
      std::size_t n = std::min(avail, buf.size());
      while (piece_ < pieces_.size() && pieces_[piece_] == 0) ++piece_;
      // With 10 bytes buffered, a large buffer and pieces {3, 0, 4}, three reads return 3, 4 and
      // 3. An entry is used up even when fewer bytes are delivered.
      if (piece_ < pieces_.size()) n = std::min(n, pieces_[piece_++]);
      if (n > 0) std::memcpy(buf.data(), d.data.data() + d.off, n);
      d.off += n;
      if (d.off == d.data.size()) {
        d.data.clear();
        d.off = 0;
      }
      co_return n;
    }
    // An empty buffer gets 0 at once instead of a wait, EOF or a time-out.
    if (buf.size() == 0) co_return std::size_t{0};
    if (d.writeClosed) co_return ErrEOF;
    if (d.readDeadline != Deadline{} && Clock::now() >= d.readDeadline) co_return errTimeout;
    d.wake->expires_at(d.readDeadline == Deadline{} ? Deadline::max() : d.readDeadline);
    d.readPending = true;
    // as_tuple hands the cancellation back as a value; without it a wake-up by a writer would
    // throw.
    co_await d.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    d.readPending = false;
  }
}

namespace {
// How a wait for readability ends now, if it does: bytes, a close or a
// passed deadline.
std::optional<Error> readableNow(const memoryDirection& d) {
  // A close counts as readable without an error; the ReadSome that follows reports it.
  if (d.readClosed || d.writeClosed || d.data.size() > d.off) return Error{};
  if (d.readDeadline != Deadline{} && Clock::now() >= d.readDeadline) return errTimeout;
  return std::nullopt;
}
}  // namespace

asio::awaitable<Error> MemoryConn::WaitReadable() {
  // A read due to fail does so at once, as ReadSome would.
  if (reads_ == failReadAt_) co_return Error{};
  memoryDirection& d = pipe_->dirs[side_];
  for (;;) {
    if (auto now = readableNow(d)) co_return std::move(*now);
    d.wake->expires_at(d.readDeadline == Deadline{} ? Deadline::max() : d.readDeadline);
    d.readPending = true;
    co_await d.wake->async_wait(asio::as_tuple(asio::use_awaitable));
    d.readPending = false;
  }
}

namespace {
// The callback form of WaitReadable: re-arms on the pipe's wake timer until
// the direction is readable or its deadline passes.
struct readableWait {
  // Keeps the pipe and its timer alive during the wait, even if both ends are destroyed; the
  // listener is not owned.
  std::shared_ptr<memoryPipe> pipe;
  int side;
  ReadableListener* listener;

  std::optional<Error> outcome() const { return readableNow(pipe->dirs[side]); }
  void wait() {
    memoryDirection& d = pipe->dirs[side];
    d.wake->expires_at(d.readDeadline == Deadline{} ? Deadline::max() : d.readDeadline);
    d.readPending = true;
    // This object becomes the timer's handler, so its members must not be used after the move.
    d.wake->async_wait(std::move(*this));
  }
  void operator()(const boost::system::error_code&) {
    pipe->dirs[side].readPending = false;
    if (auto o = outcome()) {
      listener->OnReadable(std::move(*o));
      return;
    }
    wait();
  }
};
}  // namespace

void MemoryConn::WhenReadable(ReadableListener& l) {
  readableWait w{pipe_, side_, &l};
  // A read due to fail does so at once, as ReadSome would.
  std::optional<Error> now = reads_ == failReadAt_ ? std::optional<Error>(Error{}) : w.outcome();
  if (now) {
    // Posted so that the listener is not called from inside WhenReadable.
    asio::post(pipe_->ex, [&l, e = std::move(*now)]() mutable { l.OnReadable(std::move(e)); });
    return;
  }
  w.wait();
}

asio::awaitable<Error> MemoryConn::Write(std::span<const asio::const_buffer> bufs) {
  Error err;
  TryWrite(bufs, err);
  co_return err;
}

// Writes never wait here, so everything goes at once; a failure counts as
// one write.
std::size_t MemoryConn::TryWrite(std::span<const asio::const_buffer> bufs, Error& err) {
  const int call = writes_++;
  if (call == failWriteAt_) {
    failWriteAt_ = -1;
    err = failWriteErr_ ? failWriteErr_ : errInjected;
    return 0;
  }
  if (writeDeadline_ != Deadline{} && Clock::now() >= writeDeadline_) {
    err = errTimeout;
    return 0;
  }
  memoryDirection& d = pipe_->dirs[1 - side_];
  // The first flag is set by this end's CloseWrite, the second by the other end's Close.
  if (d.writeClosed || d.readClosed) {
    err = ErrClosedPipe;
    return 0;
  }
  std::size_t n = 0;
  for (const auto& b : bufs) {
    d.data.append(static_cast<const char*>(b.data()), b.size());
    n += b.size();
  }
  if (d.readPending) d.wake->cancel();
  return n;
}

// Unlike TryWrite, this is not counted, ignores the write deadline and cannot trigger an injected
// failure.
Error MemoryConn::WriteNow(std::string_view data) {
  memoryDirection& d = pipe_->dirs[1 - side_];
  if (d.writeClosed || d.readClosed) return ErrClosedPipe;
  d.data.append(data);
  if (d.readPending) d.wake->cancel();
  return {};
}

std::string MemoryConn::TakeReceived() {
  memoryDirection& d = pipe_->dirs[side_];
  std::string out = d.data.substr(d.off);
  d.data.clear();
  d.off = 0;
  return out;
}

std::size_t MemoryConn::Buffered() const {
  const memoryDirection& d = pipe_->dirs[side_];
  return d.data.size() - d.off;
}

void MemoryConn::CloseWrite() {
  memoryDirection& d = pipe_->dirs[1 - side_];
  d.writeClosed = true;
  if (d.readPending) d.wake->cancel();
}

void MemoryConn::SetReadDeadline(Deadline t) {
  memoryDirection& d = pipe_->dirs[side_];
  d.readDeadline = t;
  // A sleeping read still has the old expiry; waking it makes it sleep again until the new
  // deadline.
  if (d.readPending) d.wake->cancel();
}

void MemoryConn::SetWriteDeadline(Deadline t) {
  // No wake-up is needed, since writes check the deadline and never sleep.
  writeDeadline_ = t;
}

Error MemoryConn::Close() {
  memoryDirection& in = pipe_->dirs[side_];
  const bool was = in.readClosed;
  in.readClosed = true;
  if (in.readPending) in.wake->cancel();
  // The other end can still drain what was written and then reads EOF; its own writes fail on
  // readClosed.
  CloseWrite();
  return was ? ErrClosedPipe : Error{};
}

std::string MemoryConn::LocalAddr() const { return side_ == 0 ? "memory:0" : "memory:1"; }
std::string MemoryConn::RemoteAddr() const { return side_ == 0 ? "memory:1" : "memory:0"; }
asio::any_io_executor MemoryConn::get_executor() { return pipe_->ex; }

void MemoryConn::FailRead(int n, Error err) {
  // With 5 reads made, n = 2 gives 7: calls 5 and 6, counted from 0, are unaffected and the next
  // one fails.
  failReadAt_ = n < 0 ? -1 : reads_ + n;
  failReadErr_ = std::move(err);
}

void MemoryConn::FailWrite(int n, Error err) {
  failWriteAt_ = n < 0 ? -1 : writes_ + n;
  failWriteErr_ = std::move(err);
}

void MemoryConn::SetReadPieces(std::vector<std::size_t> sizes) {
  pieces_ = std::move(sizes);
  piece_ = 0;
}

std::pair<std::unique_ptr<MemoryConn>, std::unique_ptr<MemoryConn>> NewMemoryPipe(asio::any_io_executor ex) {
  auto pipe = std::make_shared<memoryPipe>(std::move(ex));
  return {std::make_unique<MemoryConn>(pipe, 0), std::make_unique<MemoryConn>(pipe, 1)};
}

}  // namespace qf::net
