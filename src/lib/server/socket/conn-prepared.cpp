// Prepared messages: one wire form per kind of connection, computed once and
// written to any number of connections.
#include <boost/asio/io_context.hpp>

#include "lib/server/socket/conn.hpp"
#include "lib/server/socket/conn.hpp"

namespace qf::server::socket {

namespace {

// A raw connection that collects what is written; deadlines are accepted
// and have no effect.
class prepareConn final : public net::NetConn {
 public:
  explicit prepareConn(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::awaitable<Result<std::size_t>> ReadSome(asio::mutable_buffer) override { co_return ErrEOF; }
  asio::awaitable<Error> Write(std::span<const asio::const_buffer> bufs) override {
    for (const auto& b : bufs) buf.append(static_cast<const char*>(b.data()), b.size());
    co_return Error{};
  }
  void SetReadDeadline(net::Deadline) override {}
  void SetWriteDeadline(net::Deadline) override {}
  Error Close() override { return {}; }
  std::string LocalAddr() const override { return {}; }
  std::string RemoteAddr() const override { return {}; }
  asio::any_io_executor get_executor() override { return ex_; }

  std::string buf;

 private:
  asio::any_io_executor ex_;
};

const Error errNoPreparedMessage = Error::New("socket: no prepared message");

asio::awaitable<Error> ready(Error e) { co_return e; }

asio::awaitable<void> writeInto(std::shared_ptr<SocketConn> c, int messageType, std::string_view data, Error* out) {
  *out = co_await c->WriteMessage(messageType, data);
}

}  // namespace

struct PreparedMessage::preparedFrame {
  std::once_flag once;
  std::string data;
  // Kept for every caller: a later caller must not take a failed framing
  // (possibly no bytes at all) for a message that was sent.
  Error err;
};

PreparedMessage::PreparedMessage(int messageType, std::string data)
    : messageType_(messageType), data_(std::move(data)) {}

PreparedMessage::~PreparedMessage() = default;

PreparedMessage::Frame PreparedMessage::frame(const prepareKey& key) {
  preparedFrame* wireForm = nullptr;
  {
    std::lock_guard lock(mu_);
    for (auto& [k, f] : frames_) {
      if (k == key) {
        wireForm = f.get();
        break;
      }
    }
    if (wireForm == nullptr) {
      frames_.emplace_back(key, std::make_unique<preparedFrame>());
      wireForm = frames_.back().second.get();
    }
  }
  std::call_once(wireForm->once, [&] {
    // The framing completes without waiting on anything, so it runs to its
    // end on a private loop of this thread; callers for the same key on
    // other threads wait in call_once.
    asio::io_context ctx;
    auto pc = std::make_unique<prepareConn>(ctx.get_executor());
    prepareConn* collected = pc.get();
    auto c = NewConn(std::move(pc), key.isServer, 0, defaultWriteBufferSize);
    c->compressionLevel_ = key.compressionLevel;
    c->enableWriteCompression_ = true;
    if (key.compress) c->SetNewCompressionWriter(CompressNoContextTakeover);
    asio::co_spawn(ctx, writeInto(c, messageType_, data_, &wireForm->err), asio::detached);
    ctx.run();
    wireForm->data = std::move(collected->buf);
  });
  return Frame{messageType_, &wireForm->data, wireForm->err};
}

std::shared_ptr<PreparedMessage> NewPreparedMessage(int messageType, std::string data) {
  return std::make_shared<PreparedMessage>(messageType, std::move(data));
}

// Not coroutines: ownership of the message is taken when the call is made,
// because the returned operation may start after the caller dropped it.
asio::awaitable<Error> SocketConn::WritePreparedMessage(PreparedMessage& pm) {
  return writePrepared(pm.weak_from_this().lock(), pm);
}

asio::awaitable<Error> SocketConn::WritePreparedMessage(std::shared_ptr<PreparedMessage> pm) {
  if (!pm) return ready(errNoPreparedMessage);
  PreparedMessage& m = *pm;
  return writePrepared(std::move(pm), m);
}

// `keep` holds a shared message alive in the coroutine frame; `pm` is that
// message (or one the caller keeps alive).
asio::awaitable<Error> SocketConn::writePrepared([[maybe_unused]] std::shared_ptr<PreparedMessage> keep,
                                                 PreparedMessage& pm) {
  // Like every data write: an open writer is finished first, so the
  // prepared frames never land inside a fragmented message.
  if (Error e = co_await prepWrite(pm.MessageType())) co_return e;
  const prepareKey key{isServer_,
                       newCompressionWriter_ && enableWriteCompression_ && isData(pm.MessageType()),
                       compressionLevel_};
  const PreparedMessage::Frame f = pm.frame(key);
  if (f.err) co_return f.err;
  if (isWriting_) Fatal("concurrent write to websocket connection");
  isWriting_ = true;
  Error err = co_await write(f.messageType, writeDeadline_, asio::buffer(*f.data), {});
  if (!isWriting_) Fatal("concurrent write to websocket connection");
  isWriting_ = false;
  co_return err;
}

}  // namespace qf::server::socket
