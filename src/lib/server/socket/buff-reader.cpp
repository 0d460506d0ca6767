// The buffered reader over a raw stream.
#include "lib/server/socket/buff-reader.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace qf::server::socket {

// One read without waiting. True means the matter is settled, by bytes or by an error in `out`;
// false means nothing has arrived. Writes from the buffer's start, so no unread bytes may remain.
bool BuffReader::tryFill(Error& out) {
  Error e;
  const std::size_t n = conn_.TryRead(asio::buffer(buf_.data(), buf_.size()), e);
  if (e) {
    err_ = e;
    out = err_;
    return true;
  }
  if (n == 0) return false;
  w_ = static_cast<std::uint32_t>(n);
  out = Error{};
  return true;
}

// Refills a drained buffer. A held buffer is tried first, then released, so that a connection
// waiting for input does not keep one.
asio::awaitable<Error> BuffReader::refillEmpty() {
  r_ = w_ = 0;
  Error out;
  if (buf_.Held()) {
    if (tryFill(out)) co_return out;
    buf_.Release();
  }
  if (Error e = co_await conn_.WaitReadable()) {
    err_ = e;
    co_return err_;
  }
  // Readable now: most often the bytes are taken without a further wait.
  if (tryFill(out)) co_return out;
  // The wait ended but the try found nothing, so this read waits for the bytes itself.
  auto res = co_await conn_.ReadSome(asio::buffer(buf_.data(), buf_.size()));
  if (!res) {
    err_ = res.error();
    co_return err_;
  }
  w_ = static_cast<std::uint32_t>(*res);
  co_return Error{};
}

// Makes at least `n` unread bytes contiguous; `n` must not exceed the buffer size. A stored error
// surfaces only when the buffered bytes do not suffice.
asio::awaitable<Error> BuffReader::Fill(std::size_t n) {
  while (w_ - r_ < n) {
    if (err_) co_return err_;
    if (w_ == r_) {
      if (Error e = co_await refillEmpty()) co_return e;
      continue;
    }
    // Moves the unread bytes to the front when `n` would not fit behind them. With size 4096, r_
    // 4000, w_ 4090 and n 100, the 90 bytes move to 0 and reading goes on at 90.
    if (r_ > 0 && r_ + n > buf_.size()) {
      std::memmove(buf_.data(), buf_.data() + r_, w_ - r_);
      w_ -= r_;
      r_ = 0;
    }
    auto res = co_await conn_.ReadSome(asio::buffer(buf_.data() + w_, buf_.size() - w_));
    if (!res) {
      err_ = res.error();
      co_return err_;
    }
    w_ += static_cast<std::uint32_t>(*res);
  }
  co_return Error{};
}

// Takes what has arrived into the buffer, or gives the buffer back.
bool BuffReader::fillNow(Error& out) {
  r_ = w_ = 0;
  if (tryFill(out)) return true;
  buf_.Release();
  return false;
}

// True for an error as well as for bytes, whereas TakeArrived is true for bytes only. Both reset
// the offsets, so call them only once everything buffered is consumed.
bool BuffReader::Poll() {
  if (!buf_.Held()) {
    r_ = w_ = 0;
    return false;
  }
  Error out;
  return fillNow(out);
}

bool BuffReader::TakeArrived() {
  Error out;
  return fillNow(out) && !out;
}

// Keeps a plain pointer to `l`, which must live until OnInput is called. After fruitless looks,
// some rounds go straight to the plain wait.
void BuffReader::WhenInput(InputListener& l) {
  waiting_ = &l;
  if (looksToSkip_ > 0) {
    --looksToSkip_;
    conn_.WhenReadable(*this);
    return;
  }
  looking_ = true;
  conn_.WhenReadableSoon(*this);
}

// Backs off exponentially: one miss in a row skips 1 look, two skip 3, three skip 7, up to the
// cap.
void BuffReader::lookFoundNothing() {
  missedLooks_ = std::min<std::uint8_t>(missedLooks_ + 1, kMaxMissedLooks);
  looksToSkip_ = static_cast<std::uint8_t>((1u << missedLooks_) - 1);
}

void BuffReader::OnReadable(Error e) {
  const bool looked = std::exchange(looking_, false);
  if (e) {
    err_ = std::move(e);
  } else if (looked) {
    // Nothing came during the turn: wait for it without a buffer.
    if (Error out; !fillNow(out)) {
      lookFoundNothing();
      conn_.WhenReadable(*this);
      return;
    }
    missedLooks_ = 0;
  }
  // Cleared before the call, so that OnInput can register a listener again. A stored error reaches
  // it through its next read.
  std::exchange(waiting_, nullptr)->OnInput();
}

std::size_t BuffReader::ReadBuffered(asio::mutable_buffer p) {
  const std::size_t n = std::min<std::size_t>(p.size(), w_ - r_);
  if (n > 0) std::memcpy(p.data(), buf_.Peek() + r_, n);
  r_ += static_cast<std::uint32_t>(n);
  if (r_ == w_) r_ = w_ = 0;
  return n;
}

// May return fewer bytes than asked. Buffered bytes are delivered before a stored error is
// reported.
asio::awaitable<IoResult> BuffReader::Read(asio::mutable_buffer p) {
  if (p.size() == 0) co_return IoResult{};
  if (w_ > r_) co_return IoResult{ReadBuffered(p), {}};
  if (err_) co_return IoResult{0, err_};
  r_ = w_ = 0;
  if (p.size() >= buf_.size()) {
    // Large reads skip the buffer: payload is copied once, by the stream.
    buf_.Release();
    auto res = co_await conn_.ReadSome(p);
    if (!res) {
      err_ = res.error();
      co_return IoResult{0, err_};
    }
    co_return IoResult{*res, {}};
  }
  if (Error e = co_await refillEmpty()) co_return IoResult{0, e};
  co_return IoResult{ReadBuffered(p), {}};
}

asio::awaitable<Error> BuffReader::Skip(std::int64_t n) {
  while (n > 0) {
    if (w_ == r_) {
      if (err_) co_return err_;
      if (Error e = co_await refillEmpty()) co_return e;
    }
    // Compared in 64 bits, so a count beyond 32 bits is not cut before the minimum is taken.
    const std::size_t k = static_cast<std::size_t>(std::min<std::int64_t>(n, static_cast<std::int64_t>(w_ - r_)));
    r_ += static_cast<std::uint32_t>(k);
    n -= static_cast<std::int64_t>(k);
  }
  co_return Error{};
}

}  // namespace qf::server::socket
