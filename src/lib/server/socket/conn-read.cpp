// The receiving side of the connection: frame headers, control frames,
// message readers, the read limit and the failed-read counter.
#include "lib/server/socket/buff-reader.hpp"
#include "lib/server/socket/conn.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "lib/metrics/metrics.hpp"
#include "lib/server/socket/conn-error.hpp"

namespace qf::server::socket {

namespace {
constexpr auto controlWait = std::chrono::seconds(1);
// Bytes asked of the stream at a time while a large payload arrives.
constexpr std::size_t readChunk = 64 * 1024;

Error endIsUnexpected(const Error& e) { return e == ErrEOF ? ErrUnexpectedEOFClose : e; }
}  // namespace

// ---------------------------------------------------------------------------
// The message reader

class messageReader final : public Reader {
 public:
  messageReader(SocketConn* c, std::uint64_t id) : c_(c), id_(id) {}
  asio::awaitable<IoResult> Read(asio::mutable_buffer buf) override { return c_->readPayload(id_, buf); }
  Error Close() override { return {}; }

 private:
  SocketConn* c_;
  std::uint64_t id_;
};

// Bounds what a compressed message may inflate to: the read limit applies to
// the message as it is delivered, not only to its bytes on the wire. The
// decompressor is never asked for more than one byte past the limit, so a
// small message that would inflate to gigabytes costs no more than that.
class inflateLimitReader final : public Reader {
 public:
  inflateLimitReader(SocketConn* c, std::shared_ptr<Reader> r) : c_(c), r_(std::move(r)) {}

  asio::awaitable<IoResult> Read(asio::mutable_buffer buf) override {
    const std::int64_t limit = c_->readLimit_;
    if (limit <= 0) co_return co_await r_->Read(buf);
    const auto room = static_cast<std::uint64_t>(limit - std::min(inflated_, limit)) + 1;
    IoResult r = co_await r_->Read(asio::buffer(buf.data(), std::min<std::uint64_t>(buf.size(), room)));
    inflated_ += static_cast<std::int64_t>(r.n);
    if (inflated_ > limit) {
      Error e = co_await c_->readLimitExceeded();  // not inside the braces: GCC 12 would destroy it twice
      co_return IoResult{0, e};
    }
    co_return r;
  }
  Error Close() override { return r_->Close(); }

 private:
  SocketConn* c_;
  std::shared_ptr<Reader> r_;
  std::int64_t inflated_ = 0;
};

asio::awaitable<Error> SocketConn::readLimitExceeded() {
  const std::string msg = FormatCloseMessage(CloseMessageTooBig, "");
  (void)co_await WriteControl(CloseMessage, msg, net::Clock::now() + controlWait);  // best effort: the limit is the error
  readErr_ = ErrReadLimit;
  co_return ErrReadLimit;
}

std::shared_ptr<Reader> SocketConn::newMessageReader() {
  std::shared_ptr<Reader> r = std::make_shared<messageReader>(this, currentReaderID_);
  if (!readDecompress_) return r;
  return std::make_shared<inflateLimitReader>(this, newDecompressionReader_(std::move(r)));
}

// Applies a checked data-frame header; false when the read limit is passed.
bool SocketConn::acceptDataHeader(const FrameHeader& h) {
  readRemaining_ = static_cast<std::int64_t>(h.length);
  readDecompress_ = h.compressed;
  readFinal_ = h.fin;
  if (h.masked) {
    readMaskPos_ = 0;
    readMaskKey_ = h.maskKey;
  }
  // Saturating: a peer's lengths must not overflow the count.
  if (readRemaining_ > std::numeric_limits<std::int64_t>::max() - readLength_) {
    readLength_ = std::numeric_limits<std::int64_t>::max();
  } else {
    readLength_ += readRemaining_;
  }
  return !(readLimit_ > 0 && readLength_ > readLimit_);
}

bool SocketConn::advanceFrameFast(int& frameType) {
  if (readRemaining_ > 0) return false;
  FrameHeader h;
  const HeaderParse p = parseFrameHeader(std::span<const std::uint8_t>(buffReader_->Data(), buffReader_->Buffered()), isServer_,
                                         readFinal_, static_cast<bool>(newDecompressionReader_), h);
  if (p.status != HeaderStatus::ok || isControl(h.opcode)) return false;
  if (readLimit_ > 0 && static_cast<std::int64_t>(h.length) > readLimit_ - readLength_) return false;
  buffReader_->Discard(h.size);
  acceptDataHeader(h);
  frameType = h.opcode;
  return true;
}

asio::awaitable<int> SocketConn::advanceFrame(Error& err) {
  if (readRemaining_ > 0) {
    err = co_await skipRemaining();
    if (err) co_return NoFrame;
  }
  FrameHeader h;
  err = co_await readHeader(h);
  if (err) co_return NoFrame;
  if (!isControl(h.opcode)) {
    // The payload is left in the stream for the message reader.
    if (!acceptDataHeader(h)) {
      err = co_await readLimitExceeded();
      co_return NoFrame;
    }
    co_return h.opcode;
  }
  readDecompress_ = h.compressed;
  std::string payload;
  err = co_await readControlPayload(h, payload);
  if (err) co_return NoFrame;
  err = co_await handleControl(h.opcode, std::move(payload));
  if (err) co_return NoFrame;
  co_return h.opcode;
}

// The rest of a frame that was abandoned.
asio::awaitable<Error> SocketConn::skipRemaining() {
  Error e = co_await buffReader_->Skip(readRemaining_);
  readRemaining_ = 0;
  co_return endIsUnexpected(e);
}

// Buffers and checks the next frame header, then consumes it.
asio::awaitable<Error> SocketConn::readHeader(FrameHeader& h) {
  for (;;) {
    const HeaderParse p = parseFrameHeader(std::span<const std::uint8_t>(buffReader_->Data(), buffReader_->Buffered()),
                                           isServer_, readFinal_, static_cast<bool>(newDecompressionReader_), h);
    if (p.status == HeaderStatus::ok) break;
    if (p.status == HeaderStatus::protocolError) co_return co_await handleProtocolError(p.message);
    Error e = co_await buffReader_->Fill(p.need);
    if (buffReader_->Buffered() < p.need) co_return endIsUnexpected(e);
  }
  buffReader_->Discard(h.size);
  co_return Error{};
}

// A control frame's payload (at most 125 bytes), taken whole from the read
// buffer, which is never smaller than that; unmasked in server mode.
asio::awaitable<Error> SocketConn::readControlPayload(const FrameHeader& h, std::string& payload) {
  const auto n = static_cast<std::size_t>(h.length);
  if (buffReader_->Buffered() < n) {
    Error e = co_await buffReader_->Fill(n);
    if (buffReader_->Buffered() < n) co_return endIsUnexpected(e);
  }
  std::uint8_t* data = buffReader_->Data();
  if (isServer_) maskBytes(h.maskKey, 0, std::span<std::uint8_t>(data, n));
  payload.assign(reinterpret_cast<const char*>(data), n);
  buffReader_->Discard(n);
  readRemaining_ = 0;
  co_return Error{};
}

// Runs the handler of a ping, pong or close. A close always ends the read
// side: with the handler's error, or else with a CloseError.
asio::awaitable<Error> SocketConn::handleControl(int opcode, std::string payload) {
  switch (opcode) {
    case PongMessage: {
      const PongHandlerFunc handler = handlePong_;  // may be replaced while it runs
      co_return co_await handler(std::move(payload));
    }
    case PingMessage: {
      const PingHandlerFunc handler = handlePing_;
      co_return co_await handler(std::move(payload));
    }
    default:
      co_return co_await handleCloseFrame(std::move(payload));
  }
}

asio::awaitable<Error> SocketConn::handleCloseFrame(std::string payload) {
  int code = CloseNoStatusReceived;
  std::string text;
  if (payload.size() >= 2) {
    code = (static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1]);
    if (!isValidReceivedCloseCode(code)) co_return co_await handleProtocolError("invalid close code");
    text = payload.substr(2);
    if (!validUTF8(text)) co_return co_await handleProtocolError("invalid utf8 payload in close frame");
  }
  metrics::CloseReceived(code);
  const CloseHandlerFunc handler = handleClose_;
  if (Error e = co_await handler(code, text)) co_return e;
  co_return Error::Make<CloseError>(code, std::move(text));
}

asio::awaitable<Error> SocketConn::handleProtocolError(std::string message) {
  const std::string payload = FormatCloseMessage(CloseProtocolError, message);
  (void)co_await WriteControl(CloseMessage, payload, net::Clock::now() + controlWait);  // best effort
  co_return Error::New("websocket: " + message);
}

bool SocketConn::idleForInput() const {
  return !readErr_ && readRemaining_ == 0 && buffReader_->Buffered() == 0 && !buffReader_->Err();
}

void SocketConn::endReader() {
  if (reader_) {
    (void)reader_->Close();  // the caller has moved on: what the reader would report is not wanted
    reader_.reset();
  }
}

bool SocketConn::InputReady() {
  endReader();
  return !idleForInput() || buffReader_->Poll();
}

void SocketConn::WhenInput(InputListener& l) {
  endReader();
  if (!idleForInput()) {
    asio::post(conn_->get_executor(), [&l] { l.OnInput(); });
    return;
  }
  buffReader_->WhenInput(l);
}

// Starts the next message: on success currentReaderID_ names it.
namespace {
// Not a failure: ReadMessage's sign that only control frames came.
const Error errIdle = Error::New("websocket: only control frames were read");
}  // namespace

asio::awaitable<Error> SocketConn::nextReaderStart(int& messageType, bool returnWhenIdle) {
  endReader();
  currentReaderID_ = 0;
  readLength_ = 0;
  // An idle connection waits here rather than deep in the frame parsing, so
  // a silent peer keeps fewer coroutine frames alive. A failure is reported
  // by the parsing below, as any failed read.
  if (!readErr_ && readRemaining_ == 0 && buffReader_->Buffered() == 0 && !buffReader_->Err()) (void)co_await buffReader_->WaitInput();
  while (!readErr_) {
    int frameType;
    if (!advanceFrameFast(frameType)) {
      Error e;
      frameType = co_await advanceFrame(e);
      if (e) {
        readErr_ = hideTempErr(e);
        break;
      }
    }
    if (isData(frameType)) {
      currentReaderID_ = ++nextReaderID_;
      messageType = frameType;
      co_return Error{};
    }
    if (returnWhenIdle && idleForInput()) co_return errIdle;
  }
  if (++readErrCount_ >= 1000) Fatal("repeated read on failed websocket connection");
  co_return readErr_;
}

asio::awaitable<NextReaderResult> SocketConn::NextReader() {
  int type = NoFrame;
  if (Error e = co_await nextReaderStart(type)) co_return NextReaderResult{NoFrame, nullptr, e};
  reader_ = newMessageReader();
  co_return NextReaderResult{type, reader_, {}};
}

asio::awaitable<IoResult> SocketConn::readPayload(std::uint64_t readerID, asio::mutable_buffer buf) {
  if (readerID != currentReaderID_) co_return IoResult{0, ErrEOF};
  while (!readErr_) {
    if (readRemaining_ > 0) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(
          static_cast<std::uint64_t>(readRemaining_), buf.size()));
      IoResult r;
      if (buffReader_->Buffered() > 0) {
        r.n = buffReader_->ReadBuffered(asio::buffer(buf.data(), want));
      } else {
        r = co_await buffReader_->Read(asio::buffer(buf.data(), want));
      }
      readErr_ = hideTempErr(r.err);
      if (isServer_) {
        readMaskPos_ = maskBytes(readMaskKey_, readMaskPos_, std::span<std::uint8_t>(static_cast<std::uint8_t*>(buf.data()), r.n));
      }
      readRemaining_ -= static_cast<std::int64_t>(r.n);
      if (readRemaining_ > 0 && readErr_ == ErrEOF) readErr_ = ErrUnexpectedEOFClose;
      co_return IoResult{r.n, readErr_};
    }
    if (readFinal_) {
      currentReaderID_ = 0;
      co_return IoResult{0, ErrEOF};
    }
    int frameType;
    if (!advanceFrameFast(frameType)) {
      Error e;
      frameType = co_await advanceFrame(e);
      if (e) readErr_ = hideTempErr(e);
    }
  }
  Error err = readErr_;
  if (err == ErrEOF && currentReaderID_ == readerID) err = ErrUnexpectedEOFClose;
  co_return IoResult{0, err};
}

// Reads the current uncompressed message to its end into `out`. `out` grows
// ahead of what has arrived, at most one chunk at a time, and each byte of
// it is zero-filled once: a message arriving in small pieces must not cost a
// chunk-sized fill per piece.
asio::awaitable<Error> SocketConn::readWhole(std::uint64_t readerID, std::string& out) {
  std::size_t filled = out.size();
  while (!readErr_) {
    if (readRemaining_ > 0) {
      std::size_t n = static_cast<std::size_t>(
          std::min<std::int64_t>(readRemaining_, static_cast<std::int64_t>(buffReader_->Buffered())));
      if (n > 0) {
        if (out.size() < filled + n) out.resize(filled + n);
        buffReader_->ReadBuffered(asio::buffer(out.data() + filled, n));
      } else {
        const std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(readRemaining_, readChunk));
        if (out.size() == filled) out.resize(filled + want);
        IoResult r = co_await buffReader_->Read(asio::buffer(out.data() + filled, std::min(want, out.size() - filled)));
        n = r.n;
        readErr_ = hideTempErr(r.err);
      }
      if (isServer_) {
        readMaskPos_ = maskBytes(readMaskKey_, readMaskPos_,
                                 std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()) + filled, n));
      }
      filled += n;
      readRemaining_ -= static_cast<std::int64_t>(n);
      if (readRemaining_ > 0 && readErr_ == ErrEOF) readErr_ = ErrUnexpectedEOFClose;
      continue;
    }
    if (readFinal_) {
      if (out.size() != filled) out.resize(filled);
      currentReaderID_ = 0;
      co_return Error{};
    }
    int frameType;
    if (!advanceFrameFast(frameType)) {
      Error e;
      frameType = co_await advanceFrame(e);
      if (e) readErr_ = hideTempErr(e);
    }
  }
  if (out.size() != filled) out.resize(filled);
  Error err = readErr_;
  if (err == ErrEOF && currentReaderID_ == readerID) err = ErrUnexpectedEOFClose;
  co_return err;
}

asio::awaitable<ReadMessageResult> SocketConn::ReadMessage() {
  ReadMessageResult res;
  int type = NoFrame;
  if (Error e = co_await nextReaderStart(type, returnWhenIdle_)) {
    if (e != errIdle) res.err = e;
    co_return res;
  }
  res.messageType = type;
  if (!readDecompress_) {
    res.err = co_await readWhole(currentReaderID_, res.data);
    co_return res;
  }
  reader_ = newMessageReader();
  const std::shared_ptr<Reader> r = reader_;
  for (;;) {
    const std::size_t old = res.data.size();
    const std::size_t room = std::max<std::size_t>(512, std::min<std::size_t>(old, readChunk));
    res.data.resize(old + room);
    IoResult rr = co_await r->Read(asio::buffer(res.data.data() + old, room));
    res.data.resize(old + rr.n);
    if (rr.err) {
      if (rr.err != ErrEOF) res.err = rr.err;
      break;
    }
  }
  co_return res;
}

// The common case of a busy connection: one final, uncompressed data frame
// whose payload has arrived whole, right at the start of the buffer.
bool SocketConn::TryReadMessage(ReadMessageResult& out) {
  if (reader_ || readErr_ || readRemaining_ > 0 || !readFinal_ || currentReaderID_ != 0) return false;
  if (buffReader_->Buffered() == 0 && (buffReader_->Err() || !buffReader_->TakeArrived())) return false;
  FrameHeader h;
  const HeaderParse p = parseFrameHeader(std::span<const std::uint8_t>(buffReader_->Data(), buffReader_->Buffered()),
                                         isServer_, readFinal_, static_cast<bool>(newDecompressionReader_), h);
  if (p.status != HeaderStatus::ok || isControl(h.opcode) || !h.fin || h.compressed) return false;
  if (readLimit_ > 0 && static_cast<std::int64_t>(h.length) > readLimit_) return false;
  if (buffReader_->Buffered() - h.size < h.length) return false;
  buffReader_->Discard(h.size);
  readLength_ = 0;
  acceptDataHeader(h);
  out.messageType = h.opcode;
  out.data.resize(static_cast<std::size_t>(h.length));
  buffReader_->ReadBuffered(asio::buffer(out.data.data(), out.data.size()));
  if (isServer_) {
    readMaskPos_ =
        maskBytes(readMaskKey_, readMaskPos_, std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data.data()), out.data.size()));
  }
  readRemaining_ = 0;
  return true;
}

// ---------------------------------------------------------------------------
// Handlers

void SocketConn::SetCloseHandler(CloseHandlerFunc h) {
  if (!h) {
    h = [this](int code, std::string) { return defaultCloseHandler(code); };
  }
  handleClose_ = std::move(h);
}

void SocketConn::SetPingHandler(PingHandlerFunc h) {
  if (!h) {
    h = [this](std::string data) { return defaultPingHandler(std::move(data)); };
  }
  handlePing_ = std::move(h);
}

void SocketConn::SetPongHandler(PongHandlerFunc h) {
  if (!h) {
    h = [](std::string) -> asio::awaitable<Error> { co_return Error{}; };
  }
  handlePong_ = std::move(h);
}

asio::awaitable<Error> SocketConn::defaultCloseHandler(int code) {
  const std::string payload = FormatCloseMessage(code, "");
  // The close was received either way: a failed answer is for the write side to find.
  (void)co_await WriteControl(CloseMessage, payload, net::Clock::now() + controlWait);
  co_return Error{};
}

asio::awaitable<Error> SocketConn::defaultPingHandler(std::string data) {
  Error err = co_await WriteControl(PongMessage, data, net::Clock::now() + controlWait);
  if (!err || err == ErrCloseSent) co_return Error{};
  if (const auto* ne = err.As<NetError>(); ne != nullptr && ne->Temporary()) co_return Error{};
  co_return err;
}

void SocketConn::SetReadDeadline(net::Deadline t) {
  readDeadline_ = t;
  conn_->SetReadDeadline(t);
}

}  // namespace qf::server::socket
