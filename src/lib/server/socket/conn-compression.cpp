#include "lib/server/socket/conn-compression.hpp"

#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace qf::server::socket {

namespace {

const Error errFlateTail = Error::New("websocket: internal error, unexpected bytes at end of flate stream");

// How many of the coming set-ups are still to fail; compressors and decompressors draw on the same
// count.
std::atomic<int> setUpFailures{0};

// zlib's allocator, except that it fails while a test asks a set-up to fail.
voidpf zAlloc(voidpf opaque, uInt items, uInt size) {
  if (*static_cast<bool*>(opaque)) return Z_NULL;
  return std::calloc(items, size);
}
void zFree(voidpf, voidpf p) { std::free(p); }

// Claims one of the requested failures. A failed exchange reloads n, so concurrent set-ups never
// claim the same one: with a count of 2, two callers get true and the third sees 0 and gets false.
bool takeSetUpFailure() {
  int n = setUpFailures.load();
  while (n > 0 && !setUpFailures.compare_exchange_weak(n, n - 1)) {
  }
  return n > 0;
}

// Raw DEFLATE, no zlib header: windowBits -15. A failed set-up (in practice
// Z_MEM_ERROR) leaves `err` set; the message then fails, not the process.
struct deflater {
  explicit deflater(int level) {
    std::memset(&zs, 0, sizeof zs);
    zs.zalloc = zAlloc;
    zs.zfree = zFree;
    zs.opaque = &failAlloc;
    // Raised only around the init call, so that a requested failure hits the set-up and no later
    // allocation.
    failAlloc = takeSetUpFailure();
    // Level -2 is not a zlib level: it selects the Huffman-only strategy, combined with zlib's
    // default level.
    const int strategy = level == -2 ? Z_HUFFMAN_ONLY : Z_DEFAULT_STRATEGY;
    const int zlevel = level == -2 ? Z_DEFAULT_COMPRESSION : level;
    const int rc = deflateInit2(&zs, zlevel, Z_DEFLATED, -15, 8, strategy);
    failAlloc = false;
    if (rc != Z_OK) err = Errorf("websocket: compressor set-up failed: {}", zError(rc));
  }
  ~deflater() {
    // After a failed init there is no zlib state to end.
    if (!err) deflateEnd(&zs);
  }
  // zs.opaque points at this object's failAlloc, and zlib's state points back at zs, so the object
  // must stay at one address. It is moved around by unique_ptr only.
  deflater(const deflater&) = delete;
  deflater& operator=(const deflater&) = delete;
  z_stream zs;
  bool failAlloc = false;
  Error err;
};

struct inflater {
  inflater() {
    std::memset(&zs, 0, sizeof zs);
    zs.zalloc = zAlloc;
    zs.zfree = zFree;
    zs.opaque = &failAlloc;
    failAlloc = takeSetUpFailure();
    // 15 bits is the largest window, so data compressed with a smaller one can be read as well.
    const int rc = inflateInit2(&zs, -15);
    failAlloc = false;
    if (rc != Z_OK) err = Errorf("websocket: decompressor set-up failed: {}", zError(rc));
  }
  ~inflater() {
    if (!err) inflateEnd(&zs);
  }
  inflater(const inflater&) = delete;
  inflater& operator=(const inflater&) = delete;
  z_stream zs;
  bool failAlloc = false;
  Error err;
};

// What a message gets when its compressor or decompressor could not be set
// up: every operation fails with that error, nothing reaches the wire.
class failedWriter final : public Writer {
 public:
  failedWriter(Error err, std::shared_ptr<Writer> w) : err_(std::move(err)), w_(std::move(w)) {}
  asio::awaitable<IoResult> Write(asio::const_buffer) override { co_return IoResult{0, err_}; }
  asio::awaitable<Error> Close() override { co_return err_; }

 private:
  Error err_;
  std::shared_ptr<Writer> w_;  // the message writer stays as long as the connection points to it
};

class failedReader final : public Reader {
 public:
  failedReader(Error err, std::shared_ptr<Reader> r) : err_(std::move(err)), r_(std::move(r)) {}
  asio::awaitable<IoResult> Read(asio::mutable_buffer) override { co_return IoResult{0, err_}; }
  Error Close() override { return err_; }

 private:
  Error err_;
  std::shared_ptr<Reader> r_;
};

// Keeps a bounded number of idle objects; beyond that they are freed.
template <class T>
class pool {
 public:
  // Returns null when nothing is idle; the caller then sets up a new object. Objects come out just
  // as they were put in, so they must be reset before Put.
  std::unique_ptr<T> Get() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return nullptr;
    auto p = std::move(idle_.back());
    idle_.pop_back();
    return p;
  }
  // With 64 objects idle, p is not stored and is freed on return, after the lock has been
  // released.
  void Put(std::unique_ptr<T> p) {
    std::lock_guard lock(mu_);
    if (idle_.size() < maxIdle) idle_.push_back(std::move(p));
  }

 private:
  static constexpr std::size_t maxIdle = 64;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

// Pools are reached through functions so that no global depends on another
// translation unit's initialisation.
pool<deflater>& compressorPool(int level) {
  static pool<deflater> pools[12];
  // Levels -2 to 9 map to indexes 0 to 11. A deflater keeps the level it was set up with, so it
  // must go back to the pool of that same level.
  return pools[std::clamp(level, -2, 9) + 2];
}

pool<inflater>& decompressorPool() {
  static pool<inflater> p;
  return p;
}

// The compressing side of one message. fw_ is null once Close has run, which is how later calls
// are refused.
class flateWriteWrapper final : public Writer {
  static constexpr std::size_t maxPiece = std::size_t{1} << 30;

 public:
  flateWriteWrapper(std::unique_ptr<deflater> fw, std::shared_ptr<Writer> w, int level)
      : fw_(std::move(fw)), tw_(std::move(w)), level_(level) {}
  ~flateWriteWrapper() override {
    // Reached with fw_ set when the message was dropped without Close: the half-used compressor is
    // reset and still reused.
    if (fw_) {
      deflateReset(&fw_->zs);
      compressorPool(level_).Put(std::move(fw_));
    }
  }

  asio::awaitable<IoResult> Write(asio::const_buffer p) override {
    if (!fw_) co_return IoResult{0, ErrWriteClosed};
    z_stream& zs = fw_->zs;
    // zlib counts input in 32 bits: fed in pieces, so that nothing of a
    // write of 4 GiB or more is dropped.
    const auto* src = static_cast<const Bytef*>(p.data());
    std::size_t left = p.size();
    zs.avail_in = 0;
    // Ends when the input is consumed, not when the output is: zlib may keep compressed bytes
    // inside, and these come out with a later Write or the flush in Close.
    while (left > 0 || zs.avail_in > 0) {
      if (zs.avail_in == 0) {
        const std::size_t n = std::min<std::size_t>(left, maxPiece);
        zs.next_in = const_cast<Bytef*>(src);
        zs.avail_in = static_cast<uInt>(n);
        src += n;
        left -= n;
      }
      zs.next_out = out_.data();
      zs.avail_out = static_cast<uInt>(out_.size());
      deflate(&zs, Z_NO_FLUSH);
      const std::size_t have = out_.size() - zs.avail_out;
      if (have > 0) {
        IoResult r = co_await tw_.Write(asio::buffer(out_.data(), have));
        if (r.err) co_return IoResult{0, r.err};
      }
    }
    co_return IoResult{p.size(), {}};
  }

  asio::awaitable<Error> Close() override {
    if (!fw_) co_return ErrWriteClosed;
    Error flushErr;
    z_stream& zs = fw_->zs;
    zs.next_in = nullptr;
    zs.avail_in = 0;
    for (;;) {
      zs.next_out = out_.data();
      zs.avail_out = static_cast<uInt>(out_.size());
      // A sync flush pushes out everything pending, aligns to a byte and ends with an empty stored
      // block, whose last four bytes are 00 00 ff ff.
      deflate(&zs, Z_SYNC_FLUSH);
      const std::size_t have = out_.size() - zs.avail_out;
      if (have > 0) {
        IoResult r = co_await tw_.Write(asio::buffer(out_.data(), have));
        if (r.err) {
          flushErr = r.err;
          break;
        }
      }
      // A completely filled buffer may mean that more output is waiting, so the loop runs again
      // until some room is left over.
      if (zs.avail_out != 0) break;  // the flush is complete
    }
    // Done before the results are looked at, so the compressor is returned on the error paths too;
    // moving fw_ out also keeps the destructor from returning it twice.
    deflateReset(&zs);
    compressorPool(level_).Put(std::move(fw_));
    constexpr std::array<std::uint8_t, 4> syncTail = {0x00, 0x00, 0xff, 0xff};
    // A failed write leaves the tail unseen: its error is the message's.
    if (flushErr) co_return flushErr;
    // By now the four bytes held back must be the flush marker. They are never passed on to the
    // inner writer.
    if (tw_.n() != 4 || tw_.held() != syncTail) co_return errFlateTail;
    co_return co_await tw_.w().Close();
  }

 private:
  std::unique_ptr<deflater> fw_;
  truncWriter tw_;
  int level_;
  std::array<Bytef, 4096> out_;
};

class flateReadWrapper final : public Reader {
 public:
  flateReadWrapper(std::unique_ptr<inflater> fr, std::shared_ptr<Reader> r) : fr_(std::move(fr)), r_(std::move(r)) {}
  ~flateReadWrapper() override { (void)Close(); }  // gives the inflater back; fails only when done twice

  asio::awaitable<IoResult> Read(asio::mutable_buffer b) override {
    if (!fr_) co_return IoResult{0, ErrClosedPipe};
    if (b.size() == 0) co_return IoResult{};
    z_stream& zs = fr_->zs;
    zs.next_out = static_cast<Bytef*>(b.data());
    zs.avail_out = static_cast<uInt>(std::min<std::size_t>(b.size(), 1u << 30));
    const uInt startOut = zs.avail_out;
    for (;;) {
      if (zs.avail_in == 0) {
        if (Error e = co_await refill()) {
          co_return IoResult{startOut - zs.avail_out, e};
        }
      }
      const int ret = inflate(&zs, Z_NO_FLUSH);
      const std::size_t produced = startOut - zs.avail_out;
      if (ret == Z_STREAM_END) {
        // Back to the pool before the caller asks for the next message.
        (void)Close();  // cannot fail: the inflater is still held
        co_return IoResult{produced, ErrEOF};
      }
      if (ret != Z_OK && ret != Z_BUF_ERROR) {
        const char* msg = zs.msg != nullptr ? zs.msg : "corrupt input";
        co_return IoResult{produced, Errorf("flate: {}", msg)};
      }
      if (produced > 0) co_return IoResult{produced, {}};
    }
  }

  Error Close() override {
    if (!fr_) return ErrClosedPipe;
    inflateReset(&fr_->zs);
    // inflateReset keeps the input pointers, which point into this wrapper.
    fr_->zs.next_in = nullptr;
    fr_->zs.avail_in = 0;
    decompressorPool().Put(std::move(fr_));
    return {};
  }

 private:
  // Next input: the message's payload, then the tail.
  asio::awaitable<Error> refill() {
    z_stream& zs = fr_->zs;
    // A source read may bring bytes together with an error. The bytes are fed first and the error
    // waits in srcErr_ until they are used up; a read with neither is simply repeated.
    while (!srcDone_) {
      IoResult r = co_await r_->Read(asio::buffer(in_));
      if (r.err) {
        if (r.err != ErrEOF) srcErr_ = r.err;
        srcDone_ = true;
      }
      if (r.n > 0) {
        zs.next_in = in_.data();
        zs.avail_in = static_cast<uInt>(r.n);
        co_return Error{};
      }
    }
    // Comes before the tail: a payload that broke off must surface its error and not be completed
    // as if it were whole.
    if (srcErr_) co_return srcErr_;
    if (!tailFed_) {
      tailFed_ = true;
      zs.next_in = const_cast<Bytef*>(deflateTail.data());
      zs.avail_in = static_cast<uInt>(deflateTail.size());
      co_return Error{};
    }
    // Payload and tail are both used up and the stream still has not ended.
    co_return ErrUnexpectedEOF;
  }

  std::unique_ptr<inflater> fr_;
  std::shared_ptr<Reader> r_;
  bool srcDone_ = false;
  bool tailFed_ = false;
  Error srcErr_;
  std::array<Bytef, 4096> in_;
};

}  // namespace

void FailFlateSetUpsForTest(int n) { setUpFailures.store(n); }

// Passes data on while always keeping back the last four bytes. With "abcd" held, writing "ef"
// sends "ab" and leaves "cdef"; writing "efghij" sends "abcd", then "ef", and leaves "ghij".
asio::awaitable<IoResult> truncWriter::Write(asio::const_buffer pb) {
  const auto* p = static_cast<const std::uint8_t*>(pb.data());
  std::size_t len = pb.size();
  std::size_t n = 0;
  // Until four bytes are held, input only fills the hold and nothing is sent.
  if (n_ < 4) {
    n = std::min<std::size_t>(len, static_cast<std::size_t>(4 - n_));
    if (n > 0) std::memcpy(p_.data() + n_, p, n);
    n_ += static_cast<int>(n);
    p += n;
    len -= n;
    if (len == 0) co_return IoResult{n, {}};
  }
  const std::size_t m = std::min<std::size_t>(4, len);
  // The oldest held bytes come before the new data in the stream, so they must be sent first.
  IoResult r = co_await w_->Write(asio::buffer(p_.data(), m));
  if (r.err) co_return IoResult{n, r.err};
  // Keep the last 4 - m held bytes, then the last m bytes of p.
  std::memmove(p_.data(), p_.data() + m, 4 - m);
  std::memcpy(p_.data() + (4 - m), p + len - m, m);
  if (len > m) {
    r = co_await w_->Write(asio::buffer(p, len - m));
    if (r.err) co_return IoResult{n + r.n, r.err};
  }
  co_return IoResult{n + len, {}};
}

std::shared_ptr<Writer> CompressNoContextTakeover(std::shared_ptr<Writer> w, int level) {
  level = std::clamp(level, -2, 9);  // SetCompressionLevel keeps it in range
  // While failures are requested the pool is bypassed, because only a new set-up can fail.
  std::unique_ptr<deflater> fw = setUpFailures.load(std::memory_order_relaxed) > 0 ? nullptr : compressorPool(level).Get();
  if (!fw) {
    fw = std::make_unique<deflater>(level);
    if (fw->err) return std::make_shared<failedWriter>(fw->err, std::move(w));
  }
  return std::make_shared<flateWriteWrapper>(std::move(fw), std::move(w), level);
}

std::shared_ptr<Reader> DecompressNoContextTakeover(std::shared_ptr<Reader> r) {
  std::unique_ptr<inflater> fr = setUpFailures.load(std::memory_order_relaxed) > 0 ? nullptr : decompressorPool().Get();
  if (!fr) {
    fr = std::make_unique<inflater>();
    if (fr->err) return std::make_shared<failedReader>(fr->err, std::move(r));
  }
  // With no input pending, the first Read goes straight to refill.
  fr->zs.next_in = nullptr;
  fr->zs.avail_in = 0;
  return std::make_shared<flateReadWrapper>(std::move(fr), std::move(r));
}

}  // namespace qf::server::socket
