#include "gateway/external/redis/reply.hpp"

#include <algorithm>
#include <charconv>

#include <hiredis/hiredis.h>

#include "lib/util/encoding/quote.hpp"

namespace qf::gateway::external::redis {

namespace {

// What the reader's buffer may keep between replies: a stream of small
// ones, read 16 KiB at a time, never grows it past this.
constexpr std::size_t kKeptBuffer = std::size_t{256} << 10;

// The type bytes hiredis reads; it fails on any other and reads no further.
constexpr std::string_view kTypes = "+-:$*";
// A length is -1 (none) or a count of at most 19 digits.
constexpr std::size_t kMaxLengthText = 19;

// A length as Redis writes it.
std::optional<std::int64_t> parseLength(std::string_view text) {
  if (text == "-1") return -1;
  std::int64_t n = 0;
  const char* end = text.data() + text.size();
  auto [at, ec] = std::from_chars(text.data(), end, n);
  // Trailing characters, an empty text, overflow and other negative numbers fail:
  // 9999999999999999999 has 19 digits but does not fit 64 bits.
  if (ec != std::errc{} || at != end || n < 0) return std::nullopt;
  return n;
}

template <class... Args>
Error protocolError(fmt::format_string<Args...> f, Args&&... args) {
  return Errorf("Redis: Protocol error, {}", fmt::format(f, std::forward<Args>(args)...));
}

// hiredis builds each reply as our own value through these, so that a
// bulk string is copied once, out of the reader's buffer, and no more.
// An element goes into its slot of the parent array, sized when the array
// was announced; only the root is allocated (and freed by hiredis on a
// protocol error).
void* place(const redisReadTask* task, Reply value) {
  if (task->parent == nullptr) return new Reply(std::move(value));
  Reply& slot = static_cast<Reply*>(task->parent->obj)->elements[static_cast<std::size_t>(task->idx)];
  slot = std::move(value);
  return &slot;
}

void* createString(const redisReadTask* task, char* str, std::size_t len) {
  Reply r;
  r.kind = task->type == REDIS_REPLY_ERROR    ? Reply::Kind::Error
           : task->type == REDIS_REPLY_STATUS ? Reply::Kind::Status
                                              : Reply::Kind::String;
  r.str.assign(str, len);
  return place(task, std::move(r));
}

void* createArray(const redisReadTask* task, int elements) {
  Reply r;
  r.kind = Reply::Kind::Array;
  r.elements.resize(static_cast<std::size_t>(std::max(elements, 0)));
  return place(task, std::move(r));
}

void* createInteger(const redisReadTask* task, long long value) {
  Reply r;
  r.kind = Reply::Kind::Integer;
  r.integer = value;
  return place(task, std::move(r));
}

void* createNil(const redisReadTask* task) { return place(task, Reply{}); }

void freeRoot(void* reply) { delete static_cast<Reply*>(reply); }

redisReplyObjectFunctions kReplyFunctions{createString, createArray, createInteger, createNil, freeRoot};

}  // namespace

Result<std::string> FormatCommand(std::span<const std::string> args) {
  std::vector<const char*> argv;
  std::vector<std::size_t> lens;
  argv.reserve(args.size());
  lens.reserve(args.size());
  for (const auto& a : args) {
    argv.push_back(a.data());
    lens.push_back(a.size());
  }
  char* cmd = nullptr;
  // The lengths let arguments hold any bytes. PING alone becomes *1, $4, PING, each ended by CRLF:
  // 14 bytes.
  const int n = redisFormatCommandArgv(&cmd, static_cast<int>(args.size()), argv.data(), lens.data());
  if (n < 0 || cmd == nullptr) return Error::New("Redis: cannot format command");
  std::string out(cmd, static_cast<std::size_t>(n));
  redisFreeCommand(cmd);
  return out;
}

std::size_t ReplyReader::Announcements::Scan(std::string_view in, Error& refused) {
  std::size_t item = 0;  // where the item being read began; 0 also when in an earlier piece
  std::size_t i = 0;
  while (i < in.size()) {
    switch (state_) {
      case State::Unchecked:
        return in.size();
      case State::Payload: {
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(payload_), in.size() - i);
        payload_ -= static_cast<std::int64_t>(n);
        i += n;
        if (payload_ == 0) state_ = State::Type;
        break;
      }
      case State::Type:
        item = i;
        type_ = in[i++];
        state_ = kTypes.find(type_) == std::string_view::npos ? State::Unchecked : State::Line;
        lineLength_ = 0;
        cr_ = false;
        length_.clear();
        break;
      case State::Line: {
        const char c = in[i++];
        if (cr_ && c == '\n') {
          refused = endOfLine();
          break;
        }
        // A '\r' belongs to the line unless a '\n' follows it.
        if (cr_) refused = lineByte('\r');
        // Held back until the next byte shows whether it ends the line.
        cr_ = c == '\r';
        if (!cr_ && !refused) refused = lineByte(c);
        break;
      }
    }
    if (refused) {
      state_ = State::Unchecked;
      // Only what precedes the refused item goes on: in +OK CRLF *5 CRLF the array begins at 5, so
      // the five bytes of the status reply are accepted and still come out.
      return item;
    }
  }
  return in.size();
}

// Length text is held to 19 bytes and other lines to kMaxLineLength while they arrive, so an
// endless line is refused without waiting for its end.
Error ReplyReader::Announcements::lineByte(char c) {
  ++lineLength_;
  if (!isLength()) {
    if (lineLength_ > kMaxLineLength) return protocolError("a reply line is longer than {} bytes", kMaxLineLength);
    return {};
  }
  length_ += c;
  if (lineLength_ > kMaxLengthText) return protocolError("bad length {}", util::encoding::Quote(length_));
  return {};
}

Error ReplyReader::Announcements::endOfLine() {
  state_ = State::Type;
  if (!isLength()) return {};
  const auto n = parseLength(length_);
  if (!n) return protocolError("bad length {}", util::encoding::Quote(length_));
  if (type_ == '*' && *n > maxElements) {
    return protocolError("a reply announces an array of {} elements (at most {})", *n, maxElements);
  }
  if (type_ == '$' && *n > kMaxBulkLength) {
    return protocolError("a reply announces a bulk string of {} bytes (at most {})", *n, kMaxBulkLength);
  }
  if (type_ == '$' && *n >= 0) {
    payload_ = *n + 2;
    state_ = State::Payload;
  }
  return {};
}

void ReplyReader::freeReader::operator()(redisReader* r) const { redisReaderFree(r); }

ReplyReader::ReplyReader() : r_(redisReaderCreateWithFunctions(&kReplyFunctions)) {
  if (!r_) Fatal("Redis: cannot create a reply reader");
}

ReplyReader::~ReplyReader() = default;

Error ReplyReader::Feed(std::string_view bytes) {
  if (refused_) return refused_;
  // The call that finds the refusal still succeeds, so that the replies before it can be read;
  // later calls fail at the check above.
  const std::size_t accepted = announcements_.Scan(bytes, refused_);
  if (redisReaderFeed(r_.get(), bytes.data(), accepted) != REDIS_OK)
    return Errorf("Redis: {}", redisReaderGetError(r_.get()));
  return {};
}

Result<std::optional<Reply>> ReplyReader::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(r_.get(), &raw) != REDIS_OK) return Errorf("Redis: {}", redisReaderGetError(r_.get()));
  if (raw == nullptr) {
    if (refused_) return refused_;
    shrinkBuffer();
    return std::optional<Reply>();
  }
  std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
  std::optional<Reply> out(std::move(*reply));
  shrinkBuffer();
  return out;
}

// hiredis keeps its buffer as large as the largest reply it held, and
// gives it back only at a later feed that finds it empty: after a large
// push it would hold its size until the next message came. Between
// replies the reader holds nothing else, so a fresh one takes its place.
void ReplyReader::shrinkBuffer() {
  if (BufferRoom() <= kKeptBuffer || !Empty()) return;
  redisReader* fresh = redisReaderCreateWithFunctions(&kReplyFunctions);
  if (fresh == nullptr) return;  // kept: it still works
  fresh->maxbuf = r_->maxbuf;
  r_.reset(fresh);
}

std::size_t ReplyReader::BufferRoom() const { return sdsalloc(r_->buf); }

bool ReplyReader::Empty() const {
  // After a refusal the rest of the stream is not followed, so the reader no longer counts as
  // empty.
  if (refused_) return false;
  // After a whole reply the reader may already have begun the next one
  // (its root task waiting for a type byte) without holding a byte of it.
  const bool between = r_->ridx == -1 || (r_->ridx == 0 && r_->rstack[0].type < 0);
  return between && r_->pos == r_->len;
}

}  // namespace qf::gateway::external::redis
