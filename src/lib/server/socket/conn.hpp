#pragma once
// The WebSocket connection: frames, masking, control frames, close codes,
// limits, per-message deflate and prepared messages, over a raw byte stream.
//
// One connection belongs to one event loop. One task reads (NextReader,
// ReadMessage, ReadJSON and the message reader), one task writes data
// (NextWriter and its writer, WriteMessage, WriteJSON, WritePreparedMessage);
// WriteControl may be called from any task of the loop at any time, the write
// token keeps its frame from interleaving with a data frame.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/asio/asio.hpp"
#include "lib/net/net-conn.hpp"
#include "lib/server/socket/buff-reader.hpp"
#include "lib/server/socket/frame.hpp"
#include "lib/server/socket/lent-buffer.hpp"
#include "lib/server/socket/shared-message.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket {

// A close frame received from the peer, or the stream ending inside a frame
// (1006, "unexpected EOF").
class CloseError : public ErrorValue {
 public:
  CloseError(int code, std::string text) : Code(code), Text(std::move(text)) {}
  std::string Message() const override;

  int Code;
  std::string Text;
};

// True when `err` is a CloseError whose code is none of `codes`.
bool IsUnexpectedCloseError(const Error& err, std::initializer_list<int> codes);

// Fixed errors of the connection, compared by identity.
extern const Error ErrCloseSent;
extern const Error ErrReadLimit;
extern const Error ErrBadWriteOpCode;
extern const Error ErrWriteClosed;
extern const Error ErrInvalidControlFrame;
extern const Error ErrWriteTimeout;  // a temporary time-out NetError
extern const Error ErrUnexpectedEOFClose;  // a CloseError with code 1006
extern const Error ErrInvalidCompressionLevel;

// The reader of one incoming message. Read delivers bytes, possibly together
// with an error; ErrEOF ends the message. Readers and writers belong to their
// connection and must not outlive it.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual asio::awaitable<IoResult> Read(asio::mutable_buffer buf) = 0;
  virtual Error Close() = 0;
};

// The writer of one outgoing message; Close sends its final frame.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual asio::awaitable<IoResult> Write(asio::const_buffer p) = 0;
  virtual asio::awaitable<IoResult> WriteString(std::string_view s);
  // Copies `r` to its end into the message; the total comes with the first
  // failure, the end of `r` counting as success.
  virtual asio::awaitable<std::pair<std::int64_t, Error>> ReadFrom(Reader& r);
  virtual asio::awaitable<Error> Close() = 0;
};

struct NextReaderResult {
  int messageType = NoFrame;
  std::shared_ptr<Reader> reader;
  Error err;
};

struct NextWriterResult {
  std::shared_ptr<Writer> writer;
  Error err;
};

struct ReadMessageResult {
  int messageType = NoFrame;
  std::string data;
  Error err;
};

// Handlers run on the reading task. The text is the frame's payload. For
// example: conn.SetPongHandler([](std::string) -> asio::awaitable<Error> {
// co_return Error{}; }); captures must live as long as the connection.
using CloseHandlerFunc = std::function<asio::awaitable<Error>(int code, std::string text)>;
using PingHandlerFunc = std::function<asio::awaitable<Error>(std::string appData)>;
using PongHandlerFunc = std::function<asio::awaitable<Error>(std::string appData)>;

class PreparedMessage;

// What the rest of the gateway sees of a WebSocket connection.
class Conn {
 public:
  virtual ~Conn() = default;

  // Closes the raw connection at once, without a close frame.
  virtual Error Close() = 0;
  virtual CloseHandlerFunc CloseHandler() const = 0;
  virtual void EnableWriteCompression(bool enable) = 0;
  virtual std::string LocalAddr() const = 0;
  // The next text or binary message; abandons the previous message reader.
  virtual asio::awaitable<NextReaderResult> NextReader() = 0;
  // Opens a writer for one message; closes a writer still open.
  virtual asio::awaitable<NextWriterResult> NextWriter(int messageType) = 0;
  virtual PingHandlerFunc PingHandler() const = 0;
  virtual PongHandlerFunc PongHandler() const = 0;
  // Decodes one JSON value from the next message.
  virtual asio::awaitable<Error> ReadJSON(boost::json::value& target) = 0;
  virtual asio::awaitable<ReadMessageResult> ReadMessage() = 0;
  // With it on, ReadMessage also returns, with NoFrame and no error, once
  // it has handled control frames and nothing else has arrived: a reader
  // that waits for input without a buffer then goes back to that wait,
  // instead of waiting in the read with its buffer and its task (a pong
  // to every ping would otherwise leave every idle connection so).
  virtual void SetReturnWhenIdle(bool /*on*/) {}
  // ReadMessage without suspending, when the next message is already
  // buffered whole and nothing else (a control frame, a fragment, a
  // compressed payload) comes first: true with it in `out`; false with
  // nothing read, and ReadMessage takes over.
  virtual bool TryReadMessage(ReadMessageResult& /*out*/) { return false; }
  // Whether a read would start without waiting for the peer: part of a
  // message or a kept failure is buffered, or what has arrived is taken now.
  // Ends the previous message reader, as NextReader would.
  virtual bool InputReady() { return true; }
  // With nothing buffered: tells `l` once input arrives, without a
  // coroutine or a handler to keep, so a silent peer costs one pending wait
  // and no buffer. A failed wait is kept and reported by the next read. Ends
  // the previous message reader. The default tells `l` at once (through the
  // loop).
  virtual void WhenInput(InputListener& l);
  virtual std::string RemoteAddr() const = 0;
  // An empty function installs the default handler.
  virtual void SetCloseHandler(CloseHandlerFunc h) = 0;
  // Levels -2 (Huffman only) to 9.
  virtual Error SetCompressionLevel(int level) = 0;
  virtual void SetPingHandler(PingHandlerFunc h) = 0;
  virtual void SetPongHandler(PongHandlerFunc h) = 0;
  virtual void SetReadDeadline(net::Deadline t) = 0;
  // The read deadline last set (net::kNoDeadline: none yet).
  virtual net::Deadline ReadDeadline() const = 0;
  // Largest accepted message in payload bytes, counted on the wire and, for
  // a compressed message, once inflated; 0 or less: none.
  virtual void SetReadLimit(std::int64_t limit) = 0;
  // Applies to every later data-frame write (net::kNoDeadline: none).
  virtual void SetWriteDeadline(net::Deadline t) = 0;
  // The write deadline last set (net::kNoDeadline: none yet).
  virtual net::Deadline WriteDeadline() const = 0;
  virtual std::string Subprotocol() const = 0;
  virtual net::NetConn& UnderlyingConn() = 0;
  // One close, ping or pong frame; waits for the write token no longer than
  // `deadline` (net::kNoDeadline: up to 1000 hours). `data` is copied when
  // the call is made, so the operation may run after it is gone (a detached
  // co_spawn, a deferred group).
  virtual asio::awaitable<Error> WriteControl(int messageType, std::string_view data,
                                              net::Deadline deadline) = 0;
  // `v` and `data` are read while the operation runs: they must live until
  // it completes, not merely until the call returns.
  virtual asio::awaitable<Error> WriteJSON(const boost::json::value& v) = 0;
  virtual asio::awaitable<Error> WriteMessage(int messageType, std::string_view data) = 0;
  // WriteMessage without a suspension, for a message that goes out as one
  // plain frame (no compression, no open writer, nobody else writing):
  // Written when the frame went out or the write failed (the failure in
  // `err`); Started when the stream took only part of it: the rest is kept,
  // and FinishWrite must be awaited before anything else is written;
  // NotStarted with nothing done (WriteMessage takes over).
  enum class WriteStart { NotStarted, Written, Started };
  virtual WriteStart TryWriteMessage(int /*messageType*/, std::string_view /*data*/, Error& /*err*/) {
    return WriteStart::NotStarted;
  }
  // Writes the rest TryWriteMessage or TryWriteShared kept; nothing when
  // it kept none.
  virtual asio::awaitable<Error> FinishWrite() { co_return Error{}; }
  // The same for a shared message, which goes out with the head it was
  // built with (on a server's connection without compression; otherwise as
  // WriteMessage sends its bytes). What the stream does not take at once is
  // not copied: the connection keeps the message.
  virtual WriteStart TryWriteShared(const SharedMessagePtr& /*m*/, Error& /*err*/) { return WriteStart::NotStarted; }
  virtual asio::awaitable<Error> WriteShared(SharedMessagePtr m) = 0;
  // A message made by NewPreparedMessage is kept alive by the operation, so
  // the caller may drop its pointer once the call returns; any other message
  // must live until the operation completes.
  virtual asio::awaitable<Error> WritePreparedMessage(PreparedMessage& pm) = 0;
  virtual asio::awaitable<Error> WritePreparedMessage(std::shared_ptr<PreparedMessage> pm) = 0;
};

// Hooks installed when permessage-deflate was agreed.
// Plain functions: every connection keeps them, and none needs state.
using NewCompressionWriterFunc = std::shared_ptr<Writer> (*)(std::shared_ptr<Writer> w, int level);
using NewDecompressionReaderFunc = std::shared_ptr<Reader> (*)(std::shared_ptr<Reader> r);

class messageReader;
class inflateLimitReader;
class messageWriter;
class BuffReader;
struct FrameHeader;

class SocketConn final : public Conn, public std::enable_shared_from_this<SocketConn> {
 public:
  // Use NewConn.
  SocketConn(std::unique_ptr<net::NetConn> conn, bool isServer, int readBufferSize, int writeBufferSize);
  ~SocketConn() override;
  SocketConn(const SocketConn&) = delete;
  SocketConn& operator=(const SocketConn&) = delete;

  Error Close() override;
  CloseHandlerFunc CloseHandler() const override { return handleClose_; }
  void EnableWriteCompression(bool enable) override { enableWriteCompression_ = enable; }
  std::string LocalAddr() const override;
  asio::awaitable<NextReaderResult> NextReader() override;
  asio::awaitable<NextWriterResult> NextWriter(int messageType) override;
  PingHandlerFunc PingHandler() const override { return handlePing_; }
  PongHandlerFunc PongHandler() const override { return handlePong_; }
  asio::awaitable<Error> ReadJSON(boost::json::value& target) override;
  asio::awaitable<ReadMessageResult> ReadMessage() override;
  void SetReturnWhenIdle(bool on) override { returnWhenIdle_ = on; }
  bool TryReadMessage(ReadMessageResult& out) override;
  bool InputReady() override;
  void WhenInput(InputListener& l) override;
  std::string RemoteAddr() const override;
  void SetCloseHandler(CloseHandlerFunc h) override;
  Error SetCompressionLevel(int level) override;
  void SetPingHandler(PingHandlerFunc h) override;
  void SetPongHandler(PongHandlerFunc h) override;
  void SetReadDeadline(net::Deadline t) override;
  net::Deadline ReadDeadline() const override { return readDeadline_; }
  void SetReadLimit(std::int64_t limit) override { readLimit_ = limit; }
  void SetWriteDeadline(net::Deadline t) override;
  net::Deadline WriteDeadline() const override { return writeDeadline_; }
  std::string Subprotocol() const override { return subprotocol_ ? *subprotocol_ : std::string(); }
  net::NetConn& UnderlyingConn() override { return *conn_; }
  asio::awaitable<Error> WriteControl(int messageType, std::string_view data, net::Deadline deadline) override;
  asio::awaitable<Error> WriteJSON(const boost::json::value& v) override;
  asio::awaitable<Error> WriteMessage(int messageType, std::string_view data) override;
  WriteStart TryWriteMessage(int messageType, std::string_view data, Error& err) override;
  asio::awaitable<Error> FinishWrite() override;
  WriteStart TryWriteShared(const SharedMessagePtr& m, Error& err) override;
  asio::awaitable<Error> WriteShared(SharedMessagePtr m) override;
  asio::awaitable<Error> WritePreparedMessage(PreparedMessage& pm) override;
  asio::awaitable<Error> WritePreparedMessage(std::shared_ptr<PreparedMessage> pm) override;

  void SetSubprotocol(std::string s) {
    subprotocol_ = s.empty() ? nullptr : std::make_unique<const std::string>(std::move(s));
  }
  void SetNewCompressionWriter(NewCompressionWriterFunc f) { newCompressionWriter_ = f; }
  void SetNewDecompressionReader(NewDecompressionReaderFunc f) { newDecompressionReader_ = f; }

  bool IsServer() const { return isServer_; }
  // Whether the read or write buffer is held now (idle: neither).
  bool HoldsReadBuffer() const;
  bool HoldsWriteBuffer() const { return writeBuf_.Held(); }

  int CompressionLevel() const { return compressionLevel_; }

 private:
  friend class messageReader;
  friend class inflateLimitReader;
  friend class messageWriter;
  friend class PreparedMessage;

  // Receiving side.
  // The next frame: data frames leave their payload in the stream, control
  // frames are handled here.
  asio::awaitable<int> advanceFrame(Error& err);
  asio::awaitable<Error> skipRemaining();
  asio::awaitable<Error> readHeader(FrameHeader& h);
  asio::awaitable<Error> readControlPayload(const FrameHeader& h, std::string& payload);
  asio::awaitable<Error> handleControl(int opcode, std::string payload);
  asio::awaitable<Error> handleCloseFrame(std::string payload);
  bool advanceFrameFast(int& frameType);
  bool acceptDataHeader(const FrameHeader& h);
  asio::awaitable<Error> handleProtocolError(std::string message);
  // Nothing of a message is buffered or in progress, and no failure kept.
  bool idleForInput() const;
  void endReader();
  // Sends close 1009 and fails the read side with ErrReadLimit.
  asio::awaitable<Error> readLimitExceeded();
  // The reader of the message just started: decompressing, and bounded by
  // the read limit, when it arrived compressed.
  std::shared_ptr<Reader> newMessageReader();
  // `returnWhenIdle`: ends with errIdle once control frames used up the input.
  asio::awaitable<Error> nextReaderStart(int& messageType, bool returnWhenIdle = false);
  asio::awaitable<IoResult> readPayload(std::uint64_t readerID, asio::mutable_buffer buf);
  asio::awaitable<Error> readWhole(std::uint64_t readerID, std::string& out);
  asio::awaitable<Error> defaultCloseHandler(int code);
  asio::awaitable<Error> defaultPingHandler(std::string data);

  // Sending side.
  // The code of a close message written as a data message, for the count
  // of close codes sent.
  int dataCloseCode_ = CloseNoStatusReceived;
  using controlFrame = std::array<std::uint8_t, maxFrameHeaderSize + maxControlFramePayloadSize>;
  asio::awaitable<Error> writeControl(int messageType, controlFrame frame, std::size_t len,
                                      net::Deadline deadline);
  asio::awaitable<Error> writePrepared(std::shared_ptr<PreparedMessage> keep, PreparedMessage& pm);
  bool sharedFrameFits(const SharedMessage& m) const;
  // The common start of a data write: an open writer is finished first.
  asio::awaitable<Error> prepWrite(int messageType);
  // The type and the sticky write error.
  Error checkWrite(int messageType);
  asio::awaitable<Error> write(int frameType, net::Deadline deadline, asio::const_buffer head,
                               asio::const_buffer extra);
  // How far a raw write got without waiting.
  struct sendProgress {
    bool haveToken = false;
    bool done = false;
    std::size_t written = 0;
    Error err;
  };
  sendProgress sendNow(int frameType, net::Deadline deadline, asio::const_buffer a, asio::const_buffer b);
  asio::awaitable<Error> sendRest(int frameType, net::Deadline deadline, asio::const_buffer a, asio::const_buffer b,
                                  sendProgress sent);
  Error beginWrite(net::Deadline deadline);
  Error endWrite(int frameType, Error err);
  bool tryTakeToken();
  asio::awaitable<bool> waitToken(net::Clock::duration wait);
  void putToken();
  Error writeFatal(Error err);
  // Gives the write buffer back unless a message writer is still open.
  void doneWriting() {
    if (openWriter_ == nullptr) writeBuf_.Release();
  }

  std::unique_ptr<net::NetConn> conn_;
  bool isServer_;
  // Most connections agree on none: only the pointer then.
  std::unique_ptr<const std::string> subprotocol_;

  // One token while nobody writes bytes; a writer takes it and puts it
  // back, handing it straight to the first writer still waiting for it.
  struct tokenWait;
  bool tokenFree_ = true;
  // Made when a writer first waits, dropped once the token is free again.
  std::unique_ptr<std::vector<std::weak_ptr<tokenWait>>> tokenWaiters_;
  // Held while a frame is assembled or in flight, or a message writer is open.
  LentBuffer writeBuf_;
  net::Deadline writeDeadline_{};
  std::shared_ptr<Writer> writer_;
  messageWriter* openWriter_ = nullptr;  // the message writer behind writer_
  bool isWriting_ = false;
  Error writeErr_;  // the first write failure, sticky
  // What TryWriteMessage or TryWriteShared could not write at once, with
  // the token and the frame still held for FinishWrite; none on an idle
  // connection. A copy of the rest, or the shared message and how much of
  // its frame went out.
  struct keptRest {
    int messageType;
    std::string bytes;
    SharedMessagePtr shared;
    std::size_t written;
  };
  std::unique_ptr<keptRest> rest_;

  bool enableWriteCompression_ = true;
  int compressionLevel_ = 1;
  NewCompressionWriterFunc newCompressionWriter_ = nullptr;

  std::shared_ptr<Reader> reader_;
  Error readErr_;
  std::unique_ptr<BuffReader> buffReader_;
  net::Deadline readDeadline_{};
  std::int64_t readRemaining_ = 0;
  bool readFinal_ = true;
  std::int64_t readLength_ = 0;
  std::int64_t readLimit_ = 0;
  int readMaskPos_ = 0;
  std::array<std::uint8_t, 4> readMaskKey_{};
  PongHandlerFunc handlePong_;
  PingHandlerFunc handlePing_;
  CloseHandlerFunc handleClose_;
  int readErrCount_ = 0;
  std::uint64_t currentReaderID_ = 0;  // id of the current message reader; 0: none
  std::uint64_t nextReaderID_ = 0;
  bool readDecompress_ = false;
  bool returnWhenIdle_ = false;
  NewDecompressionReaderFunc newDecompressionReader_ = nullptr;
};

// A new connection over `conn`. Read buffer: readBufferSize (0: 4096), at
// least 125. Write buffer: writeBufferSize (0 or less: 4096) plus the 14-byte
// frame head.
std::shared_ptr<SocketConn> NewConn(std::unique_ptr<net::NetConn> conn, bool isServer, int readBufferSize,
                                    int writeBufferSize);

// Permessage-deflate without context takeover (the hooks for
// SetNewCompressionWriter and SetNewDecompressionReader).
std::shared_ptr<Writer> CompressNoContextTakeover(std::shared_ptr<Writer> w, int level);
std::shared_ptr<Reader> DecompressNoContextTakeover(std::shared_ptr<Reader> r);

// What decides the wire form of a message.
struct prepareKey {
  bool isServer = false;
  bool compress = false;
  int compressionLevel = 0;
  friend auto operator<=>(const prepareKey&, const prepareKey&) = default;
};

// A message framed at most once per kind of connection and then written to
// any number of connections, from any loop.
class PreparedMessage : public std::enable_shared_from_this<PreparedMessage> {
 public:
  PreparedMessage(int messageType, std::string data);
  PreparedMessage(const PreparedMessage&) = delete;
  PreparedMessage& operator=(const PreparedMessage&) = delete;
  ~PreparedMessage();

  int MessageType() const { return messageType_; }
  const std::string& Data() const { return data_; }

  struct Frame {
    int messageType = NoFrame;
    const std::string* data = nullptr;  // lives as long as the message
    Error err;
  };
  Frame frame(const prepareKey& key);

 private:
  struct preparedFrame;
  int messageType_;
  std::string data_;
  std::mutex mu_;
  std::vector<std::pair<prepareKey, std::unique_ptr<preparedFrame>>> frames_;
};

std::shared_ptr<PreparedMessage> NewPreparedMessage(int messageType, std::string data);

}  // namespace qf::server::socket
