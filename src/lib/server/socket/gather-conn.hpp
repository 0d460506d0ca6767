#pragma once
// A raw connection that can hold back what is written to it and send it
// together with the next write that is not held. The write loop holds while
// more messages are on their way (the reader has not yet used up what it
// read), so a burst of messages leaves in one system call; each message
// still goes out as its own frames, in order.
#include <memory>
#include <string>
#include <vector>

#include "lib/net/net-conn.hpp"

namespace qf::server::socket {

class GatherConn final : public net::NetConn {
 public:
  explicit GatherConn(std::unique_ptr<net::NetConn> inner) : inner_(std::move(inner)) {}

  // While held, writes are kept here and reported as done at once.
  void Hold(bool on) { holding_ = on; }
  bool Holding() const { return holding_; }
  std::size_t Held() const { return held_.size(); }

  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer buf) override;
  // Not a coroutine of its own (an idle connection waits here): the flag is
  // cleared by the read that follows the wait.
  asio::awaitable<Error> WaitReadable() override {
    readerWaiting_ = true;
    return inner_->WaitReadable();
  }
  void WhenReadable(net::ReadableListener& l) override {
    readerWaiting_ = true;
    inner_->WhenReadable(l);
  }
  void WhenReadableSoon(net::ReadableListener& l) override {
    readerWaiting_ = true;
    inner_->WhenReadableSoon(l);
  }
  std::size_t TryRead(asio::mutable_buffer buf, Error& err) override {
    readerWaiting_ = false;
    return inner_->TryRead(buf, err);
  }
  // Whether the reader has used up what it had read and waits for the peer:
  // until then more messages may be on their way to the write loop.
  bool ReaderWaiting() const { return readerWaiting_; }
  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override;
  std::size_t TryWrite(std::span<const asio::const_buffer> bufs, Error& err) override;
  void SetReadDeadline(net::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(net::Deadline t) override { inner_->SetWriteDeadline(t); }
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  asio::any_io_executor get_executor() override { return inner_->get_executor(); }

 private:
  void append(std::span<const asio::const_buffer> bufs);
  void drop(std::size_t n);

  std::unique_ptr<net::NetConn> inner_;
  bool holding_ = false;
  bool readerWaiting_ = false;
  std::string held_;
};

}  // namespace qf::server::socket
