/*
 * Sends Redis commands over a stream, reads the replies back through a parser, and keeps in owed_
 * how many are still to come. Send and SendAll raise that count, Receive and TryReceive lower it,
 * and Close uses it to judge whether another borrower could take the connection over. The first
 * failure of the stream or the parser stays in err_, and later sends and receives return it at
 * once, ahead of the check for a closed connection.
 */
#include "gateway/external/redis/conn.hpp"

#include <string_view>

#include <boost/asio/buffer.hpp>

#include "gateway/external/redis/pool.hpp"
#include "lib/util/encoding/ascii.hpp"

namespace qf::gateway::external::redis {

const Error ErrClosed = Error::New("Redis: use of closed connection");

namespace {

// Commands after which the server pushes replies nobody asked for.
bool entersPushMode(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  for (std::string_view name : {"SUBSCRIBE", "PSUBSCRIBE", "SSUBSCRIBE", "MONITOR"})
    if (util::encoding::EqualFoldASCII(args.front(), name)) return true;
  return false;
}

}  // namespace

Conn::Conn(asio::any_io_executor ex, std::unique_ptr<Stream> stream, ReplyReader reader, std::shared_ptr<Pool> pool)
    : ex_(std::move(ex)), stream_(std::move(stream)), reader_(std::move(reader)), pool_(std::move(pool)) {}

std::shared_ptr<Conn> Conn::Failed(asio::any_io_executor ex, Error err) {
  // With neither stream nor pool, Close returns before it reaches giveBack. Pool::borrowHere
  // relies on this: it has already released the slot of a failed dial.
  auto c = std::make_shared<Conn>(std::move(ex), nullptr, ReplyReader(), nullptr);
  c->err_ = std::move(err);
  return c;
}

Conn::~Conn() { (void)Close(); }  // a destructor has nobody to tell

void Conn::fail(Error e) {
  if (!err_) err_ = std::move(e);
}

asio::awaitable<Error> Conn::Send(std::vector<std::string> args) {
  if (err_) co_return err_;
  if (closed_) co_return ErrClosed;
  if (writing_) Fatal("Redis: two tasks sending on one connection");
  auto cmd = FormatCommand(args);
  if (!cmd) co_return cmd.error();
  if (entersPushMode(args)) pushMode_ = true;
  writing_ = true;
  Error e = co_await stream_->Write(asio::buffer(*cmd));
  writing_ = false;
  if (e) {
    fail(e);
    co_return err_;
  }
  if (!pushMode_) ++owed_;
  co_return Error{};
}

asio::awaitable<Error> Conn::SendAll(const std::vector<std::vector<std::string>>& commands) {
  if (err_) co_return err_;
  if (closed_) co_return ErrClosed;
  if (writing_) Fatal("Redis: two tasks sending on one connection");
  std::string batch;
  for (const auto& args : commands) {
    auto cmd = FormatCommand(args);
    if (!cmd) co_return cmd.error();
    batch += *cmd;
    if (entersPushMode(args)) pushMode_ = true;
    if (!pushMode_) ++owed_;
  }
  if (batch.empty()) co_return Error{};
  writing_ = true;
  Error e = co_await stream_->Write(asio::buffer(batch));
  writing_ = false;
  if (e) fail(e);
  co_return err_;
}

asio::awaitable<Result<Reply>> Conn::Receive() {
  if (err_) co_return err_;
  if (closed_) co_return ErrClosed;
  if (reading_) Fatal("Redis: two tasks receiving on one connection");
  reading_ = true;
  // Clears the flag on every way out, including a coroutine destroyed while it waits in the read.
  struct done {
    bool& flag;
    ~done() { flag = false; }
  } clear{reading_};
  for (;;) {
    auto next = reader_.Next();
    if (!next) {
      fail(next.error());
      co_return err_;
    }
    if (*next) {
      // Pushed replies were never counted, so the count can be zero here, and an unsigned one
      // would wrap.
      if (owed_ > 0) --owed_;
      co_return std::move(**next);
    }
    auto n = co_await stream_->ReadSome(asio::buffer(buf_));
    if (!n) {
      // A Close during the read makes it fail with an error of the stream; the caller gets
      // ErrClosed for it.
      fail(closed_ ? ErrClosed : n.error());
      co_return err_;
    }
    if (Error e = reader_.Feed(std::string_view(buf_.data(), *n))) {
      fail(e);
      co_return err_;
    }
  }
}

Result<std::optional<Reply>> Conn::TryReceive() {
  if (err_) return err_;
  if (closed_) return ErrClosed;
  if (reading_) Fatal("Redis: two tasks receiving on one connection");
  auto next = reader_.Next();
  if (!next) {
    fail(next.error());
    return err_;
  }
  if (*next && owed_ > 0) --owed_;
  return std::move(*next);
}

// Receive takes the next reply in order, so this gives the command's own reply only when none was
// owed before.
asio::awaitable<Result<Reply>> Conn::Do(std::vector<std::string> args) {
  Error e = co_await Send(std::move(args));
  if (e) co_return e;
  co_return co_await Receive();
}

Error Conn::Close() {
  if (closed_) return {};
  closed_ = true;
  if (!stream_) return {};
  // Two Sends and one Receive leave owed_ at 1: the late reply would reach the next borrower as
  // the answer to its own first command, so such a connection is closed.
  const bool reusable =
      !err_ && !reading_ && !writing_ && !pushMode_ && owed_ == 0 && reader_.Empty() && stream_->Bare() != nullptr;
  if (pool_ && reusable) {
    pool_->giveBack(*this, true);
    return {};
  }
  // Pending operations still use the stream: it stays until the connection goes.
  stream_->Close();
  if (pool_) pool_->giveBack(*this, false);
  return {};
}

}  // namespace qf::gateway::external::redis
