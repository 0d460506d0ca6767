// The sending side: the input decides a sequence of messages and control
// frames and how each is written (whole, or cut into writes of chosen sizes,
// compressed or not, client or server mode, small or large write buffer),
// how the stream takes the bytes (all at once, in part, only after a
// suspension, failing at a chosen write) and whether a second task sends
// control frames meanwhile. A connection of the other mode reads everything
// back over an in-memory pipe; any difference in type, payload, order or
// error aborts.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lib/net/memory-conn.hpp"
#include "lib/server/socket/conn.hpp"

namespace sock = qf::server::socket;
using qf::Error;

namespace {

[[noreturn]] void fail(const char* what, const std::string& detail = {}) {
  std::fprintf(stderr, "fuzz_socket_write: %s%s%s\n", what, detail.empty() ? "" : ": ", detail.c_str());
  std::fflush(stderr);
  std::abort();
}

void check(bool ok, const char* what, const std::string& detail = {}) {
  if (!ok) fail(what, detail);
}

void checkOk(const Error& e, const char* what) {
  if (e) fail(what, e.Message());
}

// Reads past the end give 0, so every input maps to a complete plan.
struct Input {
  const std::uint8_t* p;
  std::size_t n;
  bool empty() const { return n == 0; }
  std::uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  std::uint16_t u16() {
    const std::uint16_t hi = byte();
    return static_cast<std::uint16_t>((hi << 8) | byte());
  }
};

// Payload bytes come from here: large messages cost the fuzzer only a seed.
struct Rng {
  std::uint64_t s;
  std::uint64_t next() {
    std::uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

constexpr int writeBufSizes[] = {0, 1, 2, 13, 125, 126, 127, 1000, 4096, 4097, 65536, 70000};
constexpr int readBufSizes[] = {0, 125, 126, 127, 1000, 4096, 65536, 70000};
constexpr std::size_t readSizes[] = {0, 1, 2, 3, 7, 64, 97, 125, 126, 4095, 4096, 4097, 65537};
constexpr int closeCodes[] = {0, 1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 3000, 4999};

struct Control {
  int type = sock::PingMessage;
  std::string data;
  bool viaWriteMessage = false;
};

enum class ChunkHow { write, writeString, readFrom, readFromEOFWithData };

struct Chunk {
  std::size_t size = 0;
  ChunkHow how = ChunkHow::write;
  std::size_t piece = 1;  // ReadFrom: bytes per read of the source
  std::optional<Control> after;
};

struct Step {
  enum Kind { data, control, level, oversizeControl, badOpcodeMessage, badOpcodeWriter } kind = data;
  // data
  int type = sock::BinaryMessage;
  std::string payload;
  bool viaWriter = false;
  bool compress = false;
  bool leaveOpen = false;
  std::vector<Chunk> chunks;
  // control
  Control ctl;
  // level, oversize control, bad opcode
  int value = 0;
};

struct Plan {
  bool serverWrites = false;
  bool compression = false;
  int writeBufSize = 0;
  int readBufSize = 0;
  bool readPieces = false;
  std::uint8_t pieceSeed = 0;
  bool exactLimit = false;
  bool closeFrame = false;
  int closeCode = 0;  // 0: a close frame without payload
  std::string closeText;
  bool closeViaMessage = false;  // WriteMessage rather than WriteControl
  // The writing end: 0 TryWrite takes all, 1 a random part, 2 nothing,
  // 3 all and a part by turns; Write suspends writeYields times; the write
  // call failAt (-1: none) fails.
  int tryMode = 0;
  int writeYields = 0;
  int failAt = -1;
  bool failTemporary = false;
  std::uint64_t shapeSeed = 0;
  // Pong frames from a second writing task.
  int sideCount = 0;
  std::uint64_t sideSeed = 0;
  std::vector<Step> steps;
  // What the reader must see, in order: data messages, and each control
  // frame with the index of the data message being read when it arrives.
  struct Expected {
    int type;
    std::size_t step;  // the data step that wrote it
    bool viaReader;
    std::uint8_t readSeed;
  };
  std::vector<Expected> messages;
  std::vector<std::pair<std::size_t, Control>> controls;
};

void fillPayload(std::string& s, std::size_t n, int mode, Rng& rng) {
  s.resize(n);
  switch (mode) {
    case 0:
      for (auto& c : s) c = static_cast<char>(rng.next());
      break;
    case 1:
      std::fill(s.begin(), s.end(), static_cast<char>(rng.next()));
      break;
    case 2: {
      char pat[8];
      const std::size_t len = 1 + rng.below(8);
      for (std::size_t i = 0; i < len; ++i) pat[i] = static_cast<char>(rng.next());
      for (std::size_t i = 0; i < n; ++i) s[i] = pat[i % len];
      break;
    }
    default:
      // Runs of random length: compresses, but not to nothing.
      for (std::size_t i = 0; i < n;) {
        const std::size_t run = std::min(n - i, 1 + rng.below(300));
        const char c = static_cast<char>(rng.next());
        std::fill_n(s.begin() + static_cast<std::ptrdiff_t>(i), run, c);
        i += run;
      }
  }
}

// `room`: payload bytes of the write buffer. Through WriteMessage a control
// frame is copied into the buffer on most paths and must then fit in one
// frame of it; a larger one goes through WriteControl.
Control makeControl(Input& in, Rng& rng, bool allowWriteMessage, std::size_t room, bool pingsOnly) {
  Control c;
  const std::uint8_t b = in.byte();
  c.type = (b & 1) && !pingsOnly ? sock::PongMessage : sock::PingMessage;
  const std::size_t n = in.byte() % (sock::maxControlFramePayloadSize + 1);
  c.viaWriteMessage = allowWriteMessage && (b & 2) != 0 && n <= room;
  c.data.resize(n);
  for (auto& ch : c.data) ch = static_cast<char>(rng.next());
  return c;
}

std::size_t messageSize(Input& in, std::size_t bufSize) {
  const std::uint8_t b = in.byte();
  const std::size_t low = b & 0x1F;
  const auto near = [low](std::size_t at) { return at + low >= 16 ? at + low - 16 : 0; };
  switch (b >> 5) {
    case 0: return low;
    case 1: return 120 + low;
    case 2: return low * 256 + in.byte();
    case 3: return near(bufSize - sock::maxFrameHeaderSize);
    case 4: return near(2 * bufSize);
    case 5: return 4096 * (1 + low / 8) - 4 + low % 8;
    case 6: return near(65536);
    default: return in.u16() + ((low & 3) << 16);
  }
}

// One write of a message cut into pieces; the last piece takes the rest.
std::size_t chunkSize(std::uint8_t v, std::size_t bufSize, std::size_t rest, Rng& rng) {
  const std::size_t payloadRoom = bufSize - sock::maxFrameHeaderSize;
  std::size_t n;
  if (v < 10) {
    n = v;
  } else if (v < 14) {
    n = payloadRoom + v - 12;
  } else if (v < 18) {
    // Writes larger than twice the buffer skip it (server mode).
    n = 2 * bufSize + v - 15;
  } else if (v < 22) {
    constexpr std::size_t sizes[] = {4095, 4096, 4097, 8193};
    n = sizes[v - 18];
  } else if (v < 24) {
    n = 125 + (v - 22);
  } else if (v < 26) {
    n = 65535 + (v - 24);
  } else if (v == 26) {
    n = rng.below(1024);
  } else if (v == 27) {
    n = rng.below(16384);
  } else {
    n = rest;
  }
  return std::min(n, rest);
}

Plan makePlan(Input in) {
  Plan plan;
  const std::uint8_t h0 = in.byte();
  plan.serverWrites = (h0 & 0x01) != 0;
  plan.compression = (h0 & 0x02) != 0;
  plan.readPieces = (h0 & 0x04) != 0;
  plan.closeFrame = (h0 & 0x08) != 0;
  plan.exactLimit = (h0 & 0x10) != 0 && !plan.compression;
  plan.writeBufSize = writeBufSizes[in.byte() % std::size(writeBufSizes)];
  plan.readBufSize = readBufSizes[in.byte() % std::size(readBufSizes)];
  plan.pieceSeed = in.byte();
  plan.closeCode = closeCodes[in.byte() % std::size(closeCodes)];
  const std::size_t closeTextLen = plan.closeCode == 0 ? 0 : in.byte() % 124;
  Rng rng{static_cast<std::uint64_t>(in.byte()) * 0x100000001ull + in.n};
  for (std::size_t i = 0; i < closeTextLen; ++i) plan.closeText += static_cast<char>('a' + rng.below(26));
  const std::uint8_t shape = in.byte();
  plan.tryMode = shape & 3;
  plan.writeYields = std::array{0, 1, 2, 5}[(shape >> 2) & 3];
  const std::uint8_t failByte = in.byte();
  if (shape & 0x20) plan.failAt = failByte % 64;
  plan.failTemporary = (shape & 0x40) != 0;
  plan.shapeSeed = rng.next();
  const std::uint8_t side = in.byte();
  if (shape & 0x10) plan.sideCount = 1 + (side & 7);
  plan.sideSeed = rng.next() ^ side;
  // With a second task sending pongs, the main task sends only pings.
  const bool pingsOnly = plan.sideCount > 0;

  // The size of the write buffer as the connection has it, frame head included.
  const std::size_t bufSize =
      static_cast<std::size_t>(plan.writeBufSize <= 0 ? sock::defaultWriteBufferSize : plan.writeBufSize) +
      sock::maxFrameHeaderSize;
  // As for other control frames, WriteMessage only when the buffer holds it.
  const std::size_t closeSize = plan.closeCode == 0 ? 0 : 2 + plan.closeText.size();
  plan.closeViaMessage = (h0 & 0x20) != 0 && closeSize <= bufSize - sock::maxFrameHeaderSize;
  // Tiny buffers mean a frame per byte or two: fewer bytes keep runs fast.
  const std::size_t budget = bufSize < 64 + sock::maxFrameHeaderSize ? 8 * 1024 : 256 * 1024;
  std::size_t total = 0;

  // Index of the data message whose writer is open, if any: control frames
  // sent while it is open arrive while that message is read.
  std::optional<std::size_t> open;
  std::size_t dataCount = 0;
  const auto controlTag = [&] { return open ? *open : dataCount; };

  while (!in.empty() && plan.steps.size() < 96 && total < budget) {
    const std::uint8_t tag = in.byte();
    Step st;
    switch (tag & 7) {
      case 6: {
        st.kind = Step::control;
        st.ctl = makeControl(in, rng, true, bufSize - sock::maxFrameHeaderSize, pingsOnly);
        // Through WriteMessage a control frame first finishes an open message.
        if (st.ctl.viaWriteMessage) open.reset();
        plan.controls.emplace_back(controlTag(), st.ctl);
        break;
      }
      case 7: {
        const std::uint8_t s = in.byte();
        switch (s & 3) {
          case 0:
            st.kind = Step::level;
            st.value = static_cast<int>(in.byte() % 14) - 3;  // -3 and 10 are refused
            break;
          case 1:
            st.kind = Step::oversizeControl;
            st.value = sock::maxControlFramePayloadSize + 1 + in.byte() % 64;
            break;
          default: {
            constexpr int bad[] = {0, 3, 4, 7, 11, 15, -1, 255};
            st.kind = (s & 3) == 2 ? Step::badOpcodeMessage : Step::badOpcodeWriter;
            st.value = bad[(s >> 2) % std::size(bad)];
            open.reset();
            break;
          }
        }
        break;
      }
      default: {
        const std::uint8_t op = in.byte();
        st.kind = Step::data;
        st.type = (op & 0x01) ? sock::TextMessage : sock::BinaryMessage;
        st.viaWriter = (op & 0x02) != 0;
        st.compress = (op & 0x04) != 0;
        // With a failure planned an open message is closed by the target: had
        // the next write finished it, a failed write would not tell which of
        // the two frames it was.
        st.leaveOpen = st.viaWriter && (op & 0x08) != 0 && plan.failAt < 0;
        const int contentMode = (op >> 4) & 3;
        const bool viaReader = (op & 0x40) != 0;
        const bool controlBefore = (op & 0x80) != 0;
        const std::uint8_t readSeed = in.byte();
        std::size_t size = std::min(messageSize(in, bufSize), budget - total);
        total += size;
        Rng content{static_cast<std::uint64_t>(in.byte()) << 8 | plan.steps.size()};
        fillPayload(st.payload, size, contentMode, content);

        if (controlBefore) {
          Step c;
          c.kind = Step::control;
          c.ctl = makeControl(in, rng, true, bufSize - sock::maxFrameHeaderSize, pingsOnly);
          if (c.ctl.viaWriteMessage) open.reset();
          plan.controls.emplace_back(controlTag(), c.ctl);
          plan.steps.push_back(std::move(c));
        }
        // The message starts by finishing the one still open.
        open.reset();
        const std::size_t index = dataCount++;
        if (st.viaWriter) {
          open = index;
          std::size_t rest = size;
          // Once the input is used up the rest goes in one write.
          for (int k = 0; k < 12 && (rest > 0 || k == 0) && !in.empty(); ++k) {
            const std::uint8_t cb = in.byte();
            Chunk ch;
            ch.size = chunkSize(cb & 0x1F, bufSize, rest, rng);
            ch.how = static_cast<ChunkHow>((cb >> 5) & 3);
            ch.piece = 1 + rng.below(rng.below(2) ? 16 : 5000);
            rest -= ch.size;
            // In the middle of a message only WriteControl may send a frame.
            if (cb & 0x80) {
              ch.after = makeControl(in, rng, false, 0, pingsOnly);
              plan.controls.emplace_back(index, *ch.after);
            }
            st.chunks.push_back(std::move(ch));
          }
          if (rest > 0) st.chunks.push_back(Chunk{rest, ChunkHow::write, 1, std::nullopt});
          if (!st.leaveOpen) open.reset();
        }
        plan.messages.push_back(Plan::Expected{st.type, plan.steps.size(), viaReader, readSeed});
        plan.steps.push_back(std::move(st));
        break;
      }
    }
    if (st.kind != Step::data) plan.steps.push_back(std::move(st));
  }

  // A writer still open at the end is closed after the last step, so the
  // control frames sent meanwhile stay inside its message.
  return plan;
}

// A source for Writer::ReadFrom that hands out `piece` bytes per read.
class pieceReader final : public sock::Reader {
 public:
  pieceReader(std::string_view s, std::size_t piece, bool eofWithData) : s_(s), piece_(piece), eofWithData_(eofWithData) {}
  qf::asio::awaitable<sock::IoResult> Read(qf::asio::mutable_buffer buf) override {
    const std::size_t n = std::min({piece_, buf.size(), s_.size()});
    if (n > 0) std::memcpy(buf.data(), s_.data(), n);
    s_.remove_prefix(n);
    if (s_.empty() && (eofWithData_ || n == 0)) co_return sock::IoResult{n, qf::ErrEOF};
    co_return sock::IoResult{n, {}};
  }
  Error Close() override { return {}; }

 private:
  std::string_view s_;
  std::size_t piece_;
  bool eofWithData_;
};

// The writing end of the pipe as a slower network would look: TryWrite takes
// part of a frame or none of it, Write suspends before it completes (so a
// frame is in flight while other tasks run), and the n-th write can fail.
class shapedConn final : public qf::net::NetConn {
 public:
  shapedConn(std::unique_ptr<qf::net::MemoryConn> inner, const Plan& plan)
      : inner_(std::move(inner)),
        tryMode_(plan.tryMode),
        yields_(plan.writeYields),
        failAt_(plan.failAt),
        failure_(Error::Make<qf::NetError>("injected write failure", plan.failTemporary, false)),
        rng_{plan.shapeSeed} {}

  qf::asio::awaitable<qf::Result<std::size_t>> ReadSome(qf::asio::mutable_buffer buf) override {
    return inner_->ReadSome(buf);
  }
  qf::asio::awaitable<Error> WaitReadable() override { return inner_->WaitReadable(); }
  std::size_t TryRead(qf::asio::mutable_buffer buf, Error& err) override { return inner_->TryRead(buf, err); }

  qf::asio::awaitable<Error> Write(std::span<const qf::asio::const_buffer> bufs) override {
    if (failNow()) co_return failure_;
    for (int i = 0; i < yields_; ++i) co_await qf::asio::post(inner_->get_executor(), qf::asio::use_awaitable);
    co_return co_await inner_->Write(bufs);
  }

  std::size_t TryWrite(std::span<const qf::asio::const_buffer> bufs, Error& err) override {
    if (failNow()) {
      err = failure_;
      return 0;
    }
    std::size_t total = 0;
    for (const auto& b : bufs) total += b.size();
    std::size_t limit = total;
    switch (tryMode_) {
      case 1: limit = rng_.below(total + 1); break;
      case 2: limit = 0; break;
      case 3: limit = (calls_ & 1) ? total : rng_.below(total + 1); break;
      default: break;
    }
    if (limit >= total) return inner_->TryWrite(bufs, err);
    if (limit == 0) return 0;
    std::vector<qf::asio::const_buffer> part;
    for (const auto& b : bufs) {
      if (limit == 0) break;
      const std::size_t k = std::min(limit, b.size());
      part.emplace_back(b.data(), k);
      limit -= k;
    }
    return inner_->TryWrite(part, err);
  }

  void SetReadDeadline(qf::net::Deadline t) override { inner_->SetReadDeadline(t); }
  void SetWriteDeadline(qf::net::Deadline t) override { inner_->SetWriteDeadline(t); }
  Error Close() override { return inner_->Close(); }
  std::string LocalAddr() const override { return inner_->LocalAddr(); }
  std::string RemoteAddr() const override { return inner_->RemoteAddr(); }
  qf::asio::any_io_executor get_executor() override { return inner_->get_executor(); }

  bool Injected() const { return injected_; }
  const Error& Failure() const { return failure_; }

 private:
  bool failNow() {
    const int call = calls_++;
    if (call != failAt_) return false;
    injected_ = true;
    return true;
  }

  std::unique_ptr<qf::net::MemoryConn> inner_;
  int tryMode_;
  int yields_;
  int failAt_;
  Error failure_;
  Rng rng_;
  int calls_ = 0;
  bool injected_ = false;
};

// What the writing side actually got out, for the reader's results to be
// held against.
struct Outcome {
  const shapedConn* conn = nullptr;
  bool failed = false;
  Error first;  // the failure every later write must report
  std::size_t delivered = 0;
  std::vector<std::pair<std::size_t, Control>> controls;  // sent by the main task, with their tags
  std::vector<std::string> pongs;                         // sent by the concurrent task
  bool sideDone = false;
};

// Notes a write error: none is allowed until a write failure was injected;
// from then on every one is that failure, made final.
void noteError(Outcome& o, const Error& e, const char* what) {
  if (o.failed && o.first) {
    check(e == o.first, what, "after a write failure: " + e.Message());
    return;
  }
  if (!o.conn->Injected()) fail(what, e.Message());
  check(e.Message() == o.conn->Failure().Message(), what, "not the injected failure: " + e.Message());
  const auto* ne = e.As<qf::NetError>();
  check(ne != nullptr && !ne->Temporary(), "a failed write reported as temporary");
  o.failed = true;
  o.first = e;
}

// A write that puts a frame on the wire (or completes a message): once the
// connection failed it must fail too.
bool sent(Outcome& o, const Error& e, const char* what) {
  if (!e) {
    check(!o.failed, what, "succeeded after a write failure");
    return true;
  }
  noteError(o, e, what);
  return false;
}

// A write into an open message may only fill the buffer and so succeed
// after the connection failed; the failure then shows at its next frame.
bool part(Outcome& o, const Error& e, const char* what) {
  if (!e) return true;
  noteError(o, e, what);
  return false;
}

qf::asio::awaitable<void> sendControl(sock::SocketConn& c, const Control& ctl, std::size_t tag, Outcome& o) {
  Error e = ctl.viaWriteMessage ? co_await c.WriteMessage(ctl.type, ctl.data)
                                : co_await c.WriteControl(ctl.type, ctl.data, qf::net::kNoDeadline);
  if (sent(o, e, ctl.viaWriteMessage ? "WriteMessage of a control frame" : "WriteControl")) {
    o.controls.emplace_back(tag, ctl);
  }
}

qf::asio::awaitable<void> writeChunk(sock::Writer& w, std::string_view p, const Chunk& ch, Outcome& o) {
  switch (ch.how) {
    case ChunkHow::write: {
      const sock::IoResult r = co_await w.Write(qf::asio::buffer(p.data(), p.size()));
      if (part(o, r.err, "Write")) {
        check(r.n == p.size(), "Write count", std::to_string(r.n) + " of " + std::to_string(p.size()));
      }
      break;
    }
    case ChunkHow::writeString: {
      const sock::IoResult r = co_await w.WriteString(p);
      if (part(o, r.err, "WriteString")) {
        check(r.n == p.size(), "WriteString count", std::to_string(r.n) + " of " + std::to_string(p.size()));
      }
      break;
    }
    default: {
      pieceReader src(p, ch.piece, ch.how == ChunkHow::readFromEOFWithData);
      const auto [n, err] = co_await w.ReadFrom(src);
      if (part(o, err, "ReadFrom")) {
        check(n == static_cast<std::int64_t>(p.size()), "ReadFrom count",
              std::to_string(n) + " of " + std::to_string(p.size()));
      }
      break;
    }
  }
}

// Whether a refused opcode finishes an open message is not part of the
// contract; the target closes it itself so that either way is accepted.
qf::asio::awaitable<void> closeOpen(std::shared_ptr<sock::Writer>& open, Outcome& o) {
  if (!open) co_return;
  if (sent(o, co_await open->Close(), "Close of an open message writer")) ++o.delivered;
  open.reset();
}

// Pong frames from a second task, at moments of its own: they must find the
// write token free, or wait for it, without cutting into another frame.
qf::asio::awaitable<void> sideControls(std::shared_ptr<sock::SocketConn> c, const Plan& plan, Outcome& o) {
  Rng r{plan.sideSeed};
  for (int i = 0; i < plan.sideCount; ++i) {
    for (std::size_t k = r.below(6); k > 0; --k) {
      co_await qf::asio::post(c->UnderlyingConn().get_executor(), qf::asio::use_awaitable);
    }
    std::string data(r.below(sock::maxControlFramePayloadSize + 1), '\0');
    for (auto& ch : data) ch = static_cast<char>(r.next());
    if (sent(o, co_await c->WriteControl(sock::PongMessage, data, qf::net::kNoDeadline), "concurrent WriteControl")) {
      o.pongs.push_back(std::move(data));
    }
  }
  o.sideDone = true;
}

qf::asio::awaitable<void> writeAll(std::shared_ptr<sock::SocketConn> c, qf::net::MemoryConn* raw, const Plan& plan,
                                   Outcome& o, bool& done) {
  std::shared_ptr<sock::Writer> open;
  std::size_t ctl = 0;  // next of plan.controls
  for (const Step& st : plan.steps) {
    switch (st.kind) {
      case Step::control:
        if (st.ctl.viaWriteMessage && open) {
          // WriteMessage finishes the open message first.
          open.reset();
          if (!o.failed) ++o.delivered;
        }
        co_await sendControl(*c, st.ctl, plan.controls[ctl++].first, o);
        break;
      case Step::level: {
        const int before = c->CompressionLevel();
        const Error e = c->SetCompressionLevel(st.value);
        if (st.value < -2 || st.value > 9) {
          check(e == sock::ErrInvalidCompressionLevel, "out-of-range level accepted", std::to_string(st.value));
          check(c->CompressionLevel() == before, "refused level changed the level");
        } else {
          checkOk(e, "SetCompressionLevel failed");
          check(c->CompressionLevel() == st.value, "level not taken");
        }
        break;
      }
      case Step::oversizeControl: {
        const std::string big(static_cast<std::size_t>(st.value), 'x');
        const Error e = co_await c->WriteControl(sock::PingMessage, big, qf::net::kNoDeadline);
        check(e == sock::ErrInvalidControlFrame, "oversize control frame not refused", e.Message());
        break;
      }
      case Step::badOpcodeMessage: {
        co_await closeOpen(open, o);
        const Error e = co_await c->WriteMessage(st.value, "abc");
        check(e == sock::ErrBadWriteOpCode, "bad opcode accepted by WriteMessage", e.Message());
        break;
      }
      case Step::badOpcodeWriter: {
        co_await closeOpen(open, o);
        const sock::NextWriterResult r = co_await c->NextWriter(st.value);
        check(r.err == sock::ErrBadWriteOpCode && r.writer == nullptr, "bad opcode accepted by NextWriter",
              r.err.Message());
        break;
      }
      case Step::data: {
        c->EnableWriteCompression(st.compress);
        if (open) {
          // Finished by the write below; a failure then shows there.
          open.reset();
          if (!o.failed) ++o.delivered;
        }
        if (!st.viaWriter) {
          if (sent(o, co_await c->WriteMessage(st.type, st.payload), "WriteMessage")) ++o.delivered;
          break;
        }
        const sock::NextWriterResult r = co_await c->NextWriter(st.type);
        if (!sent(o, r.err, "NextWriter")) {
          // The planned controls of this message are skipped with it.
          for (const Chunk& ch : st.chunks) ctl += ch.after ? 1 : 0;
          break;
        }
        check(r.writer != nullptr, "NextWriter gave no writer");
        std::string_view rest = st.payload;
        for (const Chunk& ch : st.chunks) {
          co_await writeChunk(*r.writer, rest.substr(0, ch.size), ch, o);
          rest.remove_prefix(ch.size);
          if (ch.after) co_await sendControl(*c, *ch.after, plan.controls[ctl++].first, o);
        }
        check(rest.empty(), "plan left payload unwritten");
        if (st.leaveOpen) {
          // The next message (or control frame via WriteMessage) finishes it.
          open = r.writer;
        } else if (sent(o, co_await r.writer->Close(), "Close of the message writer")) {
          ++o.delivered;
        }
        break;
      }
    }
  }
  check(ctl == plan.controls.size(), "plan and writer disagree on control frames");
  co_await closeOpen(open, o);
  while (!o.sideDone) co_await qf::asio::post(c->UnderlyingConn().get_executor(), qf::asio::use_awaitable);
  check(!c->HoldsWriteBuffer(), "write buffer held with no write in progress");

  if (plan.closeFrame) {
    std::string payload;
    if (plan.closeCode != 0) {
      payload += static_cast<char>(plan.closeCode >> 8);
      payload += static_cast<char>(plan.closeCode & 0xFF);
      payload += plan.closeText;
    }
    const bool closed =
        sent(o,
             plan.closeViaMessage ? co_await c->WriteMessage(sock::CloseMessage, payload)
                                  : co_await c->WriteControl(sock::CloseMessage, payload, qf::net::kNoDeadline),
             "close frame");
    // Nothing goes out after the close frame (or after a failure).
    const Error after = closed ? sock::ErrCloseSent : o.first;
    Error e = co_await c->WriteMessage(sock::BinaryMessage, "late");
    check(e == after, "message accepted after close", e.Message());
    const sock::NextWriterResult r = co_await c->NextWriter(sock::TextMessage);
    check(r.err == after && r.writer == nullptr, "writer opened after close", r.err.Message());
    e = co_await c->WriteControl(sock::PingMessage, "late", qf::net::kNoDeadline);
    check(e == after, "control frame accepted after close", e.Message());
  }
  raw->CloseWrite();
  done = true;
}

std::string describe(std::size_t i, const std::string& got, const std::string& want) {
  std::size_t at = 0;
  while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
  return "message " + std::to_string(i) + ": got " + std::to_string(got.size()) + " bytes, want " +
         std::to_string(want.size()) + ", first difference at " + std::to_string(at);
}

const std::string& payloadOf(const Plan& plan, std::size_t i) { return plan.steps[plan.messages[i].step].payload; }

struct Seen {
  std::size_t reading = 0;  // index of the data message being read
  std::vector<std::pair<std::size_t, Control>> controls;
  std::size_t messages = 0;  // read in full and equal to what was written
  Error end;                 // what ended the reading
};

// Reads until the first error; every message read must be the next one
// written, and a message cut short must be a prefix of it.
qf::asio::awaitable<void> readAll(std::shared_ptr<sock::SocketConn> c, const Plan& plan, Seen& seen, bool& done) {
  std::vector<char> buf(65537);
  for (std::size_t i = 0;; ++i) {
    seen.reading = i;
    const bool last = i == plan.messages.size();
    const bool viaReader = last ? (plan.pieceSeed & 1) != 0 : plan.messages[i].viaReader;
    int type = sock::NoFrame;
    std::string got;
    Error err;
    if (!viaReader) {
      sock::ReadMessageResult m = co_await c->ReadMessage();
      type = m.messageType;
      got = std::move(m.data);
      err = m.err;
      if (!err && last) fail("a message beyond those written", std::to_string(got.size()) + " bytes");
    } else {
      sock::NextReaderResult nr = co_await c->NextReader();
      type = nr.messageType;
      err = nr.err;
      if (!err && last) fail("a message beyond those written");
      if (!err) {
        check(nr.reader != nullptr, "NextReader gave no reader");
        Rng rs{plan.messages[i].readSeed * 31ull + i};
        int idle = 0;
        for (;;) {
          const std::size_t want = readSizes[rs.below(std::size(readSizes))];
          const sock::IoResult r = co_await nr.reader->Read(qf::asio::buffer(buf.data(), want));
          got.append(buf.data(), r.n);
          if (got.size() > payloadOf(plan, i).size()) fail("message longer than written");
          if (r.err == qf::ErrEOF) break;
          if (r.err) {
            err = r.err;
            break;
          }
          if (r.n == 0 && want > 0 && ++idle > 100) fail("message reader makes no progress");
          if (r.n > 0) idle = 0;
        }
      }
    }
    if (!last) {
      const std::string& want = payloadOf(plan, i);
      if (err) {
        if (got.size() > want.size() || want.compare(0, got.size(), got) != 0) {
          fail("cut message is not a prefix", describe(i, got, want));
        }
      } else {
        check(type == plan.messages[i].type, "message type changed",
              "message " + std::to_string(i) + ": " + std::to_string(type));
        if (got != want) fail("payload changed", describe(i, got, want));
      }
    }
    if (err) {
      seen.end = err;
      break;
    }
    ++seen.messages;
  }
  done = true;
}

void completion(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    fail("exception", x.what());
  } catch (...) {
    fail("exception");
  }
}

void compareControls(const std::vector<std::pair<std::size_t, Control>>& got,
                     const std::vector<std::pair<std::size_t, Control>>& want, bool tags) {
  check(got.size() == want.size(), "control frame count",
        std::to_string(got.size()) + " of " + std::to_string(want.size()));
  for (std::size_t i = 0; i < want.size(); ++i) {
    check((!tags || got[i].first == want[i].first) && got[i].second.type == want[i].second.type &&
              got[i].second.data == want[i].second.data,
          "control frame changed",
          "control " + std::to_string(i) + " seen while reading message " + std::to_string(got[i].first) +
              ", want " + std::to_string(want[i].first));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Plan plan = makePlan(Input{data, size});

  boost::asio::io_context ctx;
  auto [a, b] = qf::net::NewMemoryPipe(ctx.get_executor());
  qf::net::MemoryConn* writerRaw = a.get();
  qf::net::MemoryConn* readerRaw = b.get();
  auto shaped = std::make_unique<shapedConn>(std::move(a), plan);
  Outcome out;
  out.conn = shaped.get();
  auto w = sock::NewConn(std::move(shaped), plan.serverWrites, 0, plan.writeBufSize);
  auto r = sock::NewConn(std::move(b), !plan.serverWrites, plan.readBufSize, 0);
  if (plan.compression) {
    for (const auto& c : {w, r}) {
      c->SetNewCompressionWriter(sock::CompressNoContextTakeover);
      c->SetNewDecompressionReader(sock::DecompressNoContextTakeover);
    }
  }
  std::size_t largest = 0;
  for (const auto& m : plan.messages) largest = std::max(largest, plan.steps[m.step].payload.size());
  // A limit of exactly the largest message: the boundary must be accepted.
  r->SetReadLimit(plan.exactLimit && largest > 0 ? static_cast<std::int64_t>(largest) : 0);

  Seen seen;
  const auto record = [&seen](int type) {
    return [&seen, type](std::string appData) -> qf::asio::awaitable<Error> {
      seen.controls.emplace_back(seen.reading, Control{type, std::move(appData), false});
      co_return Error{};
    };
  };
  r->SetPingHandler(record(sock::PingMessage));
  r->SetPongHandler(record(sock::PongMessage));

  if (plan.readPieces) {
    Rng rp{plan.pieceSeed};
    constexpr std::size_t sizes[] = {1, 2, 3, 7, 13, 125, 126, 4095, 4097};
    std::vector<std::size_t> pieces(2048);
    for (auto& p : pieces) p = sizes[rp.below(std::size(sizes))];
    readerRaw->SetReadPieces(std::move(pieces));
  }

  bool wrote = false;
  bool read = false;
  out.sideDone = plan.sideCount == 0;
  qf::asio::co_spawn(ctx, writeAll(w, writerRaw, plan, out, wrote), completion);
  if (plan.sideCount > 0) qf::asio::co_spawn(ctx, sideControls(w, plan, out), completion);
  qf::asio::co_spawn(ctx, readAll(r, plan, seen, read), completion);
  ctx.run();
  check(wrote && read && out.sideDone, "a side did not finish");

  // The reader got exactly the messages written in full, then the end.
  check(seen.messages == out.delivered, "messages read",
        std::to_string(seen.messages) + " of " + std::to_string(out.delivered) + ", ended by " + seen.end.Message());
  if (out.failed || !plan.closeFrame) {
    check(seen.end == sock::ErrUnexpectedEOFClose, "end of stream misreported", seen.end.Message());
  } else {
    const auto* ce = seen.end.As<sock::CloseError>();
    check(ce != nullptr, "close frame not reported", seen.end.Message());
    const int code = plan.closeCode == 0 ? sock::CloseNoStatusReceived : plan.closeCode;
    check(ce->Code == code && ce->Text == plan.closeText, "close frame changed", seen.end.Message());
  }
  if (!out.failed) {
    check(out.delivered == plan.messages.size(), "messages written",
          std::to_string(out.delivered) + " of " + std::to_string(plan.messages.size()));
    check(out.controls.size() == plan.controls.size(), "control frames written");
  }

  if (plan.sideCount == 0) {
    compareControls(seen.controls, out.controls, true);
  } else {
    // The second task sends only pongs, the main task only pings: each kind
    // keeps its order; only the main task's are tied to a message.
    std::vector<std::pair<std::size_t, Control>> pings, pongs, sidePongs;
    for (const auto& x : seen.controls) (x.second.type == sock::PingMessage ? pings : pongs).push_back(x);
    for (const auto& d : out.pongs) sidePongs.emplace_back(0, Control{sock::PongMessage, d, false});
    compareControls(pings, out.controls, true);
    compareControls(pongs, sidePongs, false);
  }
  return 0;
}
