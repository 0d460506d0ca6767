#include "gateway/external/redis/reply.hpp"

#include <algorithm>
#include <charconv>

#include <hiredis/hiredis.h>

#include "lib/util/encoding/quote.hpp"

namespace qf::gateway::external::redis {

namespace {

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
  if (ec != std::errc{} || at != end || n < 0) return std::nullopt;
  return n;
}

template <class... Args>
Error protocolError(fmt::format_string<Args...> f, Args&&... args) {
  return Errorf("Redis: Protocol error, {}", fmt::format(f, std::forward<Args>(args)...));
}

Reply convert(const redisReply& r) {
  Reply out;
  switch (r.type) {
    case REDIS_REPLY_STRING:
      out.kind = Reply::Kind::String;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_STATUS:
      out.kind = Reply::Kind::Status;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_ERROR:
      out.kind = Reply::Kind::Error;
      out.str.assign(r.str, r.len);
      break;
    case REDIS_REPLY_INTEGER:
      out.kind = Reply::Kind::Integer;
      out.integer = r.integer;
      break;
    case REDIS_REPLY_ARRAY:
      out.kind = Reply::Kind::Array;
      out.elements.reserve(r.elements);
      for (std::size_t i = 0; i < r.elements; ++i) out.elements.push_back(convert(*r.element[i]));
      break;
    default:
      out.kind = Reply::Kind::Nil;
      break;
  }
  return out;
}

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
        cr_ = c == '\r';
        if (!cr_ && !refused) refused = lineByte(c);
        break;
      }
    }
    if (refused) {
      state_ = State::Unchecked;
      return item;
    }
  }
  return in.size();
}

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

ReplyReader::ReplyReader() : r_(redisReaderCreate()) {
  if (!r_) Fatal("Redis: cannot create a reply reader");
}

ReplyReader::~ReplyReader() = default;

Error ReplyReader::Feed(std::string_view bytes) {
  if (refused_) return refused_;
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
    return std::optional<Reply>();
  }
  auto* reply = static_cast<redisReply*>(raw);
  std::optional<Reply> out = convert(*reply);
  freeReplyObject(reply);
  return out;
}

bool ReplyReader::Empty() const {
  if (refused_) return false;
  // After a whole reply the reader may already have begun the next one
  // (its root task waiting for a type byte) without holding a byte of it.
  const bool between = r_->ridx == -1 || (r_->ridx == 0 && r_->rstack[0].type < 0);
  return between && r_->pos == r_->len;
}

}  // namespace qf::gateway::external::redis
