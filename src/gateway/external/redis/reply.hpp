#pragma once
// The Redis protocol (RESP) apart from any socket: commands formatted and
// replies parsed by hiredis, each reply turned into a value of our own.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/util/errors/error.hpp"

struct redisReader;

namespace qf::gateway::external::redis {

// One reply, owning its data.
struct Reply {
  enum class Kind { String, Array, Integer, Nil, Status, Error };
  Kind kind = Kind::Nil;
  std::string str;              // String, Status and Error
  std::int64_t integer = 0;     // Integer
  std::vector<Reply> elements;  // Array
};

// A command as the server reads it: an array of bulk strings.
Result<std::string> FormatCommand(std::span<const std::string> args);

// Replies out of the bytes a server sends, in pieces of any size.
class ReplyReader {
 public:
  ReplyReader();
  ReplyReader(ReplyReader&&) noexcept = default;
  ReplyReader& operator=(ReplyReader&&) noexcept = default;
  ~ReplyReader();

  Error Feed(std::string_view bytes);
  // The next whole reply, nothing while it has not arrived yet, or the
  // protocol error; after an error the reader yields nothing more.
  Result<std::optional<Reply>> Next();
  // True when no byte of an unfinished reply is held.
  bool Empty() const;

 private:
  struct freeReader {
    void operator()(redisReader* r) const;
  };
  std::unique_ptr<redisReader, freeReader> r_;
};

}  // namespace qf::gateway::external::redis
