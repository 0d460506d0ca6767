#include "gateway/external/redis/reply.hpp"

#include <hiredis/hiredis.h>

namespace qf::gateway::external::redis {

namespace {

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

void ReplyReader::freeReader::operator()(redisReader* r) const { redisReaderFree(r); }

ReplyReader::ReplyReader() : r_(redisReaderCreate()) {
  if (!r_) Fatal("Redis: cannot create a reply reader");
}

ReplyReader::~ReplyReader() = default;

Error ReplyReader::Feed(std::string_view bytes) {
  if (redisReaderFeed(r_.get(), bytes.data(), bytes.size()) != REDIS_OK)
    return Errorf("Redis: {}", redisReaderGetError(r_.get()));
  return {};
}

Result<std::optional<Reply>> ReplyReader::Next() {
  void* raw = nullptr;
  if (redisReaderGetReply(r_.get(), &raw) != REDIS_OK) return Errorf("Redis: {}", redisReaderGetError(r_.get()));
  if (raw == nullptr) return std::optional<Reply>();
  auto* reply = static_cast<redisReply*>(raw);
  std::optional<Reply> out = convert(*reply);
  freeReplyObject(reply);
  return out;
}

bool ReplyReader::Empty() const {
  // After a whole reply the reader may already have begun the next one
  // (its root task waiting for a type byte) without holding a byte of it.
  const bool between = r_->ridx == -1 || (r_->ridx == 0 && r_->rstack[0].type < 0);
  return between && r_->pos == r_->len;
}

}  // namespace qf::gateway::external::redis
