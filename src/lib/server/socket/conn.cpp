// The connection record and its sending side: message writers, frames,
// whole messages, control frames, the write token and the sticky write error.
#include "lib/server/socket/conn.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstring>

#include <boost/asio/as_tuple.hpp>

#include "lib/metrics/metrics.hpp"
#include "lib/server/socket/conn-error.hpp"

namespace qf::server::socket {

const Error ErrCloseSent = Error::New("socket: close sent");
const Error ErrReadLimit = Error::New("socket: read limit exceeded");
const Error ErrBadWriteOpCode = Error::New("socket: bad write message type");
const Error ErrWriteClosed = Error::New("socket: write closed");
const Error ErrInvalidControlFrame = Error::New("socket: invalid control frame");
// Marked temporary because it means only that a control frame did not get its turn in time:
// writeControl returns it without storing it in writeErr_, so later writes can still succeed.
const Error ErrWriteTimeout = Error::Make<NetError>("socket: write timeout", true, true);
const Error ErrUnexpectedEOFClose = Error::Make<CloseError>(CloseAbnormalClosure, "unexpected EOF");
const Error ErrInvalidCompressionLevel = Error::New("websocket: invalid compression level");

namespace {

const char* closeLabel(int code) {
  switch (code) {
    case CloseNormalClosure: return " (normal)";
    case CloseGoingAway: return " (going away)";
    case CloseProtocolError: return " (protocol error)";
    case CloseUnsupportedData: return " (unsupported data)";
    case CloseNoStatusReceived: return " (no status)";
    case CloseAbnormalClosure: return " (abnormal closure)";
    case CloseInvalidFramePayloadData: return " (invalid payload data)";
    case ClosePolicyViolation: return " (policy violation)";
    case CloseMessageTooBig: return " (message too big)";
    case CloseMandatoryExtension: return " (mandatory extension missing)";
    case CloseInternalServerErr: return " (internal server error)";
    case CloseTLSHandshake: return " (TLS handshake error)";
    default: return "";
  }
}

}  // namespace

// Code 1000 with the text "bye" gives "socket: close 1000 (normal): bye"; a code without a label,
// such as 4000, gives "socket: close 4000".
std::string CloseError::Message() const {
  std::string s = "socket: close " + std::to_string(Code) + closeLabel(Code);
  if (!Text.empty()) {
    s += ": ";
    s += Text;
  }
  return s;
}

// An error that is not a CloseError also gives false, so false alone does not mean that the peer
// closed as expected.
bool IsUnexpectedCloseError(const Error& err, std::initializer_list<int> codes) {
  const auto* ce = err.As<CloseError>();
  if (ce == nullptr) return false;
  for (int c : codes) {
    if (ce->Code == c) return false;
  }
  return true;
}

namespace {
// Buffered payload starts at this offset in the write buffer, which leaves room to put the largest
// header directly in front of it without moving the payload.
constexpr std::size_t head = maxFrameHeaderSize;

// A data write whose wait for the token was cancelled from outside.
const Error errWriteCancelled = Error::Make<NetError>("operation canceled", false, false);

[[noreturn]] void concurrentWrite() { Fatal("concurrent write to websocket connection"); }

}  // namespace

// ---------------------------------------------------------------------------
// Writer defaults

asio::awaitable<IoResult> Writer::WriteString(std::string_view s) {
  // Only a view is passed on, so the characters must stay alive until the returned operation has
  // finished.
  return Write(asio::buffer(s.data(), s.size()));
}

asio::awaitable<std::pair<std::int64_t, Error>> Writer::ReadFrom(Reader& r) {
  std::array<std::uint8_t, 4096> buf;
  std::int64_t total = 0;
  for (;;) {
    IoResult rr = co_await r.Read(asio::buffer(buf));
    // Bytes are written before the error is looked at, because a read may deliver its last data
    // together with the end of the message.
    if (rr.n > 0) {
      IoResult wr = co_await Write(asio::buffer(buf.data(), rr.n));
      total += static_cast<std::int64_t>(wr.n);
      if (wr.err) co_return std::pair{total, wr.err};
    }
    if (rr.err) co_return std::pair{total, rr.err == ErrEOF ? Error{} : rr.err};
  }
}

// ---------------------------------------------------------------------------
// The message writer

class messageWriter final : public Writer {
 public:
  messageWriter(SocketConn* c, int frameType) : c_(c), frameType_(frameType) {}

  asio::awaitable<IoResult> Write(asio::const_buffer p) override;
  asio::awaitable<IoResult> WriteString(std::string_view s) override;
  asio::awaitable<std::pair<std::int64_t, Error>> ReadFrom(Reader& r) override;
  asio::awaitable<Error> Close() override;

  // Sends the buffered payload and then `extra` as one frame.
  asio::awaitable<Error> flushFrame(bool final, asio::const_buffer extra);

  // The one way a data frame goes out, in two steps, so that a caller whose
  // frame the stream takes at once pays for no further coroutine: sendNow
  // builds the head, checks, and writes what goes without waiting; true when
  // that finished the frame (its result in `pending.sent.err`). Otherwise sendRest
  // writes the rest. `headBuf` (14 bytes, living until the frame is sent):
  // where the head is built when nothing is buffered, so that a whole message
  // needs no write buffer; null: the write buffer.
  struct pendingFrame {
    // The two buffers are views into the write buffer, the caller's head array or the caller's
    // data. That memory must stay in place until the frame has been sent.
    bool final = false;
    asio::const_buffer frame, extra;
    SocketConn::sendProgress sent;
  };
  bool sendNow(bool final, asio::const_buffer extra, std::uint8_t* headBuf, pendingFrame& pending);
  asio::awaitable<Error> sendRest(pendingFrame pending);
  Error fatal(Error e);

  bool compress = false;
  std::size_t pos = head;
  // The head of a shared message, built once: used for its one frame in
  // place of a head built here.
  asio::const_buffer sharedHead;

 private:
  asio::awaitable<IoResult> copyIn(asio::const_buffer p);
  // The frame head and the concurrent-writer check; `frame` gets the head
  // and the buffered payload. Then the frame's end.
  Error beginFrame(bool final, std::size_t extraLen, std::uint8_t* headBuf, asio::const_buffer& frame);
  Error endFrame(bool final, Error err);

  SocketConn* c_;
  int frameType_;
  // The first failure, or ErrWriteClosed after a successful Close. Once it is set, Write,
  // WriteString, ReadFrom and Close return it without touching the connection.
  Error err_;
};

Error messageWriter::fatal(Error e) {
  // Only the first error changes any state; later ones are just handed back.
  if (!err_) {
    err_ = e;
    // The comparison is with openWriter_ because writer_ may hold a compressing wrapper around
    // this object. It fails for a writer that prepWrite has already detached and for one that
    // lives on WriteMessage's stack.
    if (c_->openWriter_ == this) {
      c_->openWriter_ = nullptr;
      c_->writer_.reset();
    }
    if (!c_->isWriting_) c_->doneWriting();
  }
  return e;
}

Error messageWriter::beginFrame(bool final, std::size_t extraLen, std::uint8_t* headBuf, asio::const_buffer& frame) {
  SocketConn& c = *c_;
  const std::uint64_t length = (pos - head) + extraLen;
  if (isControl(frameType_) && (!final || length > maxControlFramePayloadSize)) {
    return fatal(ErrInvalidControlFrame);
  }
  std::uint8_t b0 = static_cast<std::uint8_t>(frameType_);
  if (final) b0 |= 0x80;
  if (compress) b0 |= 0x40;
  compress = false;
  if (sharedHead.size() > 0 && final && pos == head && c.isServer_ && (b0 & 0x40) == 0) {
    frame = sharedHead;
    if (c.isWriting_) concurrentWrite();
    c.isWriting_ = true;
    return {};
  }
  std::uint8_t* buf = headBuf != nullptr && pos == head ? headBuf : c.writeBuf_.data();
  const std::size_t start = putFrameHeader(buf, b0, !c.isServer_, length);
  if (!c.isServer_) {
    const auto key = newMaskKey();
    std::memcpy(buf + 10, key.data(), 4);
    maskBytes(key, 0, std::span<std::uint8_t>(buf + head, pos - head));
  }
  frame = asio::const_buffer(buf + start, pos - start);
  if (c.isWriting_) concurrentWrite();
  c.isWriting_ = true;
  return {};
}

Error messageWriter::endFrame(bool final, Error err) {
  SocketConn& c = *c_;
  if (!c.isWriting_) concurrentWrite();
  // The flag is lowered before fatal runs, because fatal looks at it to decide whether the
  // connection's writing state can be released.
  c.isWriting_ = false;
  if (err) {
    err = fatal(err);
    c.doneWriting();
    return err;
  }
  if (final) {
    if (c.openWriter_ == this) {
      c.openWriter_ = nullptr;
      c.writer_.reset();
    }
    c.doneWriting();
    return {};
  }
  // The message goes on: the buffer is empty again, and the following frames carry the
  // continuation opcode instead of the message type.
  pos = head;
  frameType_ = ContinuationFrame;
  return {};
}

bool messageWriter::sendNow(bool final, asio::const_buffer extra, std::uint8_t* headBuf, pendingFrame& pending) {
  // When beginFrame refuses the frame, isWriting_ was not raised, so endFrame must not run.
  if (Error e = beginFrame(final, extra.size(), headBuf, pending.frame)) {
    pending.sent.err = std::move(e);
    return true;
  }
  SocketConn& c = *c_;
  pending.final = final;
  pending.extra = extra;
  pending.sent = c.sendNow(frameType_, c.writeDeadline_, pending.frame, extra);
  // On false the frame is still open and isWriting_ still set; the caller has to follow with
  // sendRest, which ends the frame.
  if (!pending.sent.done) return false;
  pending.sent.err = endFrame(final, std::move(pending.sent.err));
  return true;
}

asio::awaitable<Error> messageWriter::sendRest(pendingFrame pending) {
  SocketConn& c = *c_;
  Error err = co_await c.sendRest(frameType_, c.writeDeadline_, pending.frame, pending.extra, pending.sent);
  co_return endFrame(pending.final, err);
}

asio::awaitable<Error> messageWriter::flushFrame(bool final, asio::const_buffer extra) {
  pendingFrame pending;
  if (sendNow(final, extra, nullptr, pending)) co_return std::move(pending.sent.err);
  co_return co_await sendRest(std::move(pending));
}

asio::awaitable<IoResult> messageWriter::copyIn(asio::const_buffer p) {
  const std::size_t total = p.size();
  const auto* src = static_cast<const std::uint8_t*>(p.data());
  std::size_t left = total;
  while (left > 0) {
    // A full buffer is flushed only when more bytes follow, so a message that fits exactly still
    // goes out as one final frame. With room for 4096 bytes, writing 10000 sends two frames of
    // 4096 and leaves 1808 buffered.
    if (pos == c_->writeBuf_.size()) {
      if (Error e = co_await flushFrame(false, {})) co_return IoResult{0, e};
    }
    const std::size_t n = std::min(left, c_->writeBuf_.size() - pos);
    std::memcpy(c_->writeBuf_.data() + pos, src, n);
    pos += n;
    src += n;
    left -= n;
  }
  co_return IoResult{total, {}};
}

asio::awaitable<IoResult> messageWriter::Write(asio::const_buffer p) {
  if (err_) co_return IoResult{0, err_};
  // With a write buffer size of 4096 the vector has 4110 bytes, so the limit is 8220. Bytes
  // already buffered go out ahead of `p` in the same frame, which keeps their order. A client must
  // mask its payload and so takes the copying path.
  if (c_->isServer_ && p.size() > 2 * c_->writeBuf_.size()) {
    // Too large to be worth copying: sent from the caller's bytes.
    if (Error e = co_await flushFrame(false, p)) co_return IoResult{0, e};
    co_return IoResult{p.size(), {}};
  }
  co_return co_await copyIn(p);
}

asio::awaitable<IoResult> messageWriter::WriteString(std::string_view s) {
  if (err_) co_return IoResult{0, err_};
  co_return co_await copyIn(asio::buffer(s.data(), s.size()));
}

asio::awaitable<std::pair<std::int64_t, Error>> messageWriter::ReadFrom(Reader& r) {
  if (err_) co_return std::pair<std::int64_t, Error>{0, err_};
  std::int64_t total = 0;
  for (;;) {
    // Flushing first guarantees that the read below is given room for at least one byte.
    if (pos == c_->writeBuf_.size()) {
      if (Error e = co_await flushFrame(false, {})) co_return std::pair{total, e};
    }
    IoResult rr = co_await r.Read(asio::buffer(c_->writeBuf_.data() + pos, c_->writeBuf_.size() - pos));
    pos += rr.n;
    // The total counts bytes taken from the reader; the last of them may still sit in the buffer
    // until a later flush or Close. A reader's error does not set err_, so the message can still
    // be continued or closed.
    total += static_cast<std::int64_t>(rr.n);
    if (rr.err) co_return std::pair{total, rr.err == ErrEOF ? Error{} : rr.err};
  }
}

asio::awaitable<Error> messageWriter::Close() {
  if (err_) co_return err_;
  // What is buffered travels in the final frame; with nothing buffered, an empty final frame ends
  // the message.
  if (Error e = co_await flushFrame(true, {})) co_return e;
  err_ = ErrWriteClosed;
  co_return Error{};
}

// ---------------------------------------------------------------------------
// The connection

SocketConn::SocketConn(std::unique_ptr<net::NetConn> conn, bool isServer, int readBufferSize, int writeBufferSize)
    : conn_(std::move(conn)),
      isServer_(isServer),
      // A size of 0 or less would leave no room behind the frame head.
      writeBuf_(static_cast<std::size_t>(writeBufferSize <= 0 ? defaultWriteBufferSize : writeBufferSize) + head) {
  if (readBufferSize == 0) readBufferSize = defaultReadBufferSize;
  // readControlPayload takes a control payload whole from this buffer, so smaller sizes, negative
  // ones included, are raised to the largest such payload.
  readBufferSize = std::max(readBufferSize, maxControlFramePayloadSize);
  buffReader_ = std::make_unique<BuffReader>(*conn_, static_cast<std::size_t>(readBufferSize));
  // A null handler installs the default: a close is answered with a close, a ping with a pong, and
  // a pong is ignored.
  SetCloseHandler(nullptr);
  SetPingHandler(nullptr);
  SetPongHandler(nullptr);
}

SocketConn::~SocketConn() = default;

void Conn::WhenInput(InputListener& l) {
  // Posted, so the listener is not called from inside this call. It must live until the posted
  // call has run, and that call does not show that any input has arrived.
  asio::post(UnderlyingConn().get_executor(), [&l] { l.OnInput(); });
}

bool SocketConn::HoldsReadBuffer() const { return buffReader_->HoldsBuffer(); }

std::shared_ptr<SocketConn> NewConn(std::unique_ptr<net::NetConn> conn, bool isServer, int readBufferSize,
                                    int writeBufferSize) {
  return std::make_shared<SocketConn>(std::move(conn), isServer, readBufferSize, writeBufferSize);
}

Error SocketConn::Close() { return conn_->Close(); }
std::string SocketConn::LocalAddr() const { return conn_->LocalAddr(); }
std::string SocketConn::RemoteAddr() const { return conn_->RemoteAddr(); }

void SocketConn::SetWriteDeadline(net::Deadline t) {
  writeDeadline_ = t;
}

Error SocketConn::SetCompressionLevel(int level) {
  if (level < -2 || level > 9) return ErrInvalidCompressionLevel;
  compressionLevel_ = level;
  return {};
}

bool SocketConn::tryTakeToken() {
  // The token admits one raw write at a time, control frames included, whereas isWriting_ concerns
  // data frames alone. A ping's answer can therefore wait its turn behind a data frame without
  // being a usage error.
  if (!tokenFree_) return false;
  tokenFree_ = false;
  return true;
}

struct SocketConn::tokenWait {
  explicit tokenWait(const asio::any_io_executor& ex) : timer(ex) {}
  asio::steady_timer timer;
  // Tells a waiter whose timer ended whether it was handed the token, ran out of time or was
  // cancelled.
  bool got = false;
};

void SocketConn::putToken() {
  while (tokenWaiters_ && !tokenWaiters_->empty()) {
    std::shared_ptr<tokenWait> w = tokenWaiters_->front().lock();
    tokenWaiters_->erase(tokenWaiters_->begin());
    // A writer that gave up is gone, or is on its way out.
    if (!w || w->timer.expiry() <= net::Clock::now()) continue;
    // The token passes straight to the waiter while tokenFree_ stays false, so a newcomer cannot
    // slip in before the waiter resumes.
    w->got = true;
    w->timer.cancel();
    return;
  }
  tokenWaiters_.reset();
  tokenFree_ = true;
}

// Waits for the write token at most `wait`, first come first served.
asio::awaitable<bool> SocketConn::waitToken(net::Clock::duration wait) {
  auto w = std::make_shared<tokenWait>(conn_->get_executor());
  // Asio caps an expiry that would overflow, so duration::max() amounts to waiting without a
  // limit.
  w->timer.expires_after(wait);
  if (!tokenWaiters_) tokenWaiters_ = std::make_unique<std::vector<std::weak_ptr<tokenWait>>>();
  // The list holds weak pointers: when a waiting coroutine is destroyed its entry expires, and
  // putToken passes over it.
  tokenWaiters_->push_back(w);
  co_await w->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return w->got;
}

Error SocketConn::writeFatal(Error err) {
  err = hideTempErr(err);
  // The first failure stays for good and is what later writes report; the caller still gets its
  // own error back.
  if (!writeErr_) writeErr_ = err;
  return err;
}

// The caller must hold the token. If an earlier write failed, the token is given back here, so the
// caller must not return it again.
Error SocketConn::beginWrite(net::Deadline deadline) {
  if (writeErr_) {
    Error e = writeErr_;
    putToken();
    return e;
  }
  conn_->SetWriteDeadline(deadline);
  return {};
}

Error SocketConn::endWrite(int frameType, Error err) {
  if (err) {
    err = writeFatal(err);
  } else if (frameType == CloseMessage) {
    (void)writeFatal(ErrCloseSent);  // marks later writes as failing; this one succeeded
    if (isServer_) metrics::CloseSent(dataCloseCode_);
  }
  putToken();
  return err;
}

// The part of a raw write that needs no waiting: with the token free and
// room in the stream the frame is written here, without a suspension.
SocketConn::sendProgress SocketConn::sendNow(int frameType, net::Deadline deadline, asio::const_buffer a,
                                          asio::const_buffer b) {
  sendProgress sent;
  // Without the token nothing has been written and haveToken stays false, which tells sendRest to
  // wait for it.
  if (!tryTakeToken()) return sent;
  sent.haveToken = true;
  if (Error e = beginWrite(deadline)) {
    sent.done = true;
    sent.err = e;
    return sent;
  }
  const std::array<asio::const_buffer, 2> bufs = {a, b};
  Error err;
  sent.written = conn_->TryWrite(std::span<const asio::const_buffer>(bufs.data(), b.size() > 0 ? 2 : 1), err);
  // A partial write is not finished: the token stays held, so no other frame can land in the
  // middle of this one.
  if (err || sent.written == a.size() + b.size()) {
    sent.done = true;
    sent.err = endWrite(frameType, err);
  }
  return sent;
}

asio::awaitable<Error> SocketConn::sendRest(int frameType, net::Deadline deadline, asio::const_buffer a,
                                            asio::const_buffer b, sendProgress sent) {
  if (!sent.haveToken) {
    // Data frames wait for the token as long as it takes.
    if (!co_await waitToken(net::Clock::duration::max())) co_return errWriteCancelled;
    if (Error e = beginWrite(deadline)) co_return e;
  }
  std::array<asio::const_buffer, 2> bufs;
  std::size_t nb = 0;
  std::size_t skip = sent.written;
  // Drops what is already on the wire. With 4 bytes in `a`, 100 in `b` and 10 written, `a`
  // vanishes, `b` loses its first 6 bytes, and one buffer of 94 remains.
  for (asio::const_buffer x : {a, b}) {
    const std::size_t k = std::min(skip, x.size());
    skip -= k;
    x += k;
    if (x.size() > 0) bufs[nb++] = x;
  }
  co_return endWrite(frameType, co_await conn_->Write(std::span<const asio::const_buffer>(bufs.data(), nb)));
}

asio::awaitable<Error> SocketConn::write(int frameType, net::Deadline deadline, asio::const_buffer headAndPayload,
                                         asio::const_buffer extra) {
  sendProgress sent = sendNow(frameType, deadline, headAndPayload, extra);
  if (sent.done) co_return sent.err;
  co_return co_await sendRest(frameType, deadline, headAndPayload, extra, sent);
}

Error SocketConn::checkWrite(int messageType) {
  if (!isControl(messageType) && !isData(messageType)) return ErrBadWriteOpCode;
  return writeErr_;
}

asio::awaitable<Error> SocketConn::prepWrite(int messageType) {
  if (writer_) {
    // Completes the unfinished message with a final frame.
    std::shared_ptr<Writer> w = std::move(writer_);
    openWriter_ = nullptr;
    (void)co_await w->Close();  // a failed write is kept by the connection, which checkWrite reports
  }
  co_return checkWrite(messageType);
}

asio::awaitable<NextWriterResult> SocketConn::NextWriter(int messageType) {
  if (Error e = co_await prepWrite(messageType)) co_return NextWriterResult{nullptr, e};
  auto mw = std::make_shared<messageWriter>(this, messageType);
  writer_ = mw;
  // Points at the frame writer itself, even when writer_ is replaced below by the compressor that
  // feeds it.
  openWriter_ = mw.get();
  if (newCompressionWriter_ && enableWriteCompression_ && isData(messageType)) {
    writer_ = newCompressionWriter_(mw, compressionLevel_);
    mw->compress = true;
  }
  co_return NextWriterResult{writer_, {}};
}

asio::awaitable<Error> SocketConn::WriteMessage(int messageType, std::string_view data) {
  if (messageType == CloseMessage) {
    // The code is in network byte order: 0x03 0xE8 gives 1000. It is kept for the metric that
    // endWrite records once the close frame has gone out.
    dataCloseCode_ = data.size() >= 2 ? (static_cast<std::uint8_t>(data[0]) << 8) | static_cast<std::uint8_t>(data[1])
                                      : CloseNoStatusReceived;
  }
  if (isServer_ && (!newCompressionWriter_ || !enableWriteCompression_)) {
    // One final frame from the caller's bytes, its head on the stack:
    // nothing is allocated and no write buffer is taken. The open-writer
    // step is skipped only when there is nothing to close.
    if (writer_) {
      if (Error e = co_await prepWrite(messageType)) co_return e;
    } else if (Error e = checkWrite(messageType)) {
      co_return e;
    }
    messageWriter mw(this, messageType);
    std::array<std::uint8_t, head> headBuf;
    messageWriter::pendingFrame pending;
    if (mw.sendNow(true, asio::const_buffer(data.data(), data.size()), headBuf.data(), pending)) {
      co_return std::move(pending.sent.err);
    }
    // The writer, the head array and the caller's view stay in this coroutine's frame, so the
    // buffers in `pending` remain valid while the rest is sent.
    co_return co_await mw.sendRest(std::move(pending));
  }
  NextWriterResult w = co_await NextWriter(messageType);
  if (w.err) co_return w.err;
  IoResult r = co_await w.writer->Write(asio::buffer(data.data(), data.size()));
  if (r.err) co_return r.err;
  co_return co_await w.writer->Close();
}

// The same single frame as WriteMessage's, when no writer is ahead of it.
Conn::WriteStart SocketConn::TryWriteMessage(int messageType, std::string_view data, Error& err) {
  if (!isServer_ || !isData(messageType) || writer_ || !tokenFree_ || rest_ ||
      (newCompressionWriter_ && enableWriteCompression_)) {
    return WriteStart::NotStarted;
  }
  if ((err = checkWrite(messageType))) return WriteStart::Written;
  messageWriter mw(this, messageType);
  std::array<std::uint8_t, head> headBuf;
  messageWriter::pendingFrame pending;
  if (mw.sendNow(true, asio::const_buffer(data.data(), data.size()), headBuf.data(), pending)) {
    err = std::move(pending.sent.err);
    return WriteStart::Written;
  }
  // The head lives on this stack and the payload is the caller's: what is
  // left of them is copied.
  rest_ = std::make_unique<keptRest>(keptRest{messageType, {}, nullptr, 0});
  std::size_t skip = pending.sent.written;
  for (asio::const_buffer x : {pending.frame, pending.extra}) {
    const std::size_t k = std::min(skip, x.size());
    skip -= k;
    x += k;
    rest_->bytes.append(static_cast<const char*>(x.data()), x.size());
  }
  return WriteStart::Started;
}

asio::awaitable<Error> SocketConn::FinishWrite() {
  if (!rest_) co_return Error{};
  messageWriter mw(this, rest_->messageType);
  messageWriter::pendingFrame pending;
  pending.final = true;
  if (rest_->shared) {
    pending.frame = rest_->shared->ServerHead();
    pending.extra = asio::buffer(rest_->shared->Bytes());
    pending.sent.written = rest_->written;
  } else {
    pending.frame = asio::buffer(rest_->bytes);
  }
  pending.sent.haveToken = true;
  Error err = co_await mw.sendRest(std::move(pending));
  rest_.reset();
  co_return err;
}

// Whether a shared message can go out in the one frame its head was built
// for: a server's, uncompressed.
bool SocketConn::sharedFrameFits(const SharedMessage& m) const {
  return isServer_ && isData(m.Type()) && (!newCompressionWriter_ || !enableWriteCompression_);
}

Conn::WriteStart SocketConn::TryWriteShared(const SharedMessagePtr& m, Error& err) {
  if (!sharedFrameFits(*m) || writer_ || !tokenFree_ || rest_) return WriteStart::NotStarted;
  if ((err = checkWrite(m->Type()))) return WriteStart::Written;
  messageWriter mw(this, m->Type());
  mw.sharedHead = m->ServerHead();
  messageWriter::pendingFrame pending;
  if (mw.sendNow(true, asio::buffer(m->Bytes()), nullptr, pending)) {
    err = std::move(pending.sent.err);
    return WriteStart::Written;
  }
  // What the stream did not take stays where it is: the message is kept.
  rest_ = std::make_unique<keptRest>(keptRest{m->Type(), {}, m, pending.sent.written});
  return WriteStart::Started;
}

asio::awaitable<Error> SocketConn::WriteShared(SharedMessagePtr m) {
  if (!sharedFrameFits(*m)) co_return co_await WriteMessage(m->Type(), m->Bytes());
  if (writer_) {
    if (Error e = co_await prepWrite(m->Type())) co_return e;
  } else if (Error e = checkWrite(m->Type())) {
    co_return e;
  }
  messageWriter mw(this, m->Type());
  mw.sharedHead = m->ServerHead();
  messageWriter::pendingFrame pending;
  if (mw.sendNow(true, asio::buffer(m->Bytes()), nullptr, pending)) co_return std::move(pending.sent.err);
  co_return co_await mw.sendRest(std::move(pending));
}

namespace {
asio::awaitable<Error> ready(Error e) { co_return e; }
}  // namespace

// Not a coroutine: the frame is built from `data` now, because the returned
// operation may start after the caller's bytes are gone.
asio::awaitable<Error> SocketConn::WriteControl(int messageType, std::string_view data, net::Deadline deadline) {
  if (!isControl(messageType)) return ready(ErrBadWriteOpCode);
  if (data.size() > maxControlFramePayloadSize) return ready(ErrInvalidControlFrame);

  controlFrame frame;
  std::size_t len = 0;
  // The high bit marks the frame as final. A client's ping with 2 bytes of data becomes 0x89 0x82,
  // four key bytes and two masked bytes, 8 in all.
  frame[len++] = static_cast<std::uint8_t>(messageType | 0x80);
  frame[len++] = static_cast<std::uint8_t>(data.size() | (isServer_ ? 0 : 0x80));
  if (isServer_) {
    // An empty view may hold a null pointer, which memcpy must not be given even for a length of
    // zero.
    if (!data.empty()) std::memcpy(frame.data() + len, data.data(), data.size());
    len += data.size();
  } else {
    const auto key = newMaskKey();
    std::memcpy(frame.data() + len, key.data(), 4);
    len += 4;
    if (!data.empty()) std::memcpy(frame.data() + len, data.data(), data.size());
    maskBytes(key, 0, std::span<std::uint8_t>(frame.data() + len, data.size()));
    len += data.size();
  }
  return writeControl(messageType, frame, len, deadline);
}

asio::awaitable<Error> SocketConn::writeControl(int messageType, controlFrame frame, std::size_t len,
                                                net::Deadline deadline) {
  const auto now = net::Clock::now();
  const net::Clock::duration wait =
      deadline == net::kNoDeadline ? net::Clock::duration(std::chrono::hours(1000)) : deadline - now;
  if (wait < net::Clock::duration::zero()) co_return ErrWriteTimeout;

  if (!tryTakeToken() && !co_await waitToken(wait)) co_return ErrWriteTimeout;
  if (writeErr_) {
    Error e = writeErr_;
    putToken();
    co_return e;
  }
  conn_->SetWriteDeadline(deadline);
  const asio::const_buffer buf(frame.data(), len);
  Error err = co_await conn_->Write(std::span<const asio::const_buffer>(&buf, 1));
  if (err) err = writeFatal(err);
  if (!err && messageType == CloseMessage) {
    (void)writeFatal(ErrCloseSent);  // marks later writes as failing; this one succeeded
    // A server's frame is not masked: the code follows the two-byte head.
    if (isServer_) metrics::CloseSent(len >= 4 ? (frame[2] << 8) | frame[3] : CloseNoStatusReceived);
  }
  putToken();
  co_return err;
}

}  // namespace qf::server::socket
