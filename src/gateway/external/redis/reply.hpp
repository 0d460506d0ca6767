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

// What a reply may announce. The gateway's commands (SUBSCRIBE, UNSUBSCRIBE
// and PING on a subscribed connection) receive flat arrays of at most four
// elements (a pattern message), channel names and push payloads, which
// Redis limits to 512 MiB (its default proto-max-bulk-len); its status,
// error and integer lines are short. Anything beyond is no reply of
// theirs: a broken stream, or no Redis at all.
inline constexpr std::int64_t kMaxArrayElements = 4;
// A cluster's or a sentinel's description of itself (CLUSTER SLOTS, ROLE)
// lists at most one range per slot, and a reply to a pipelined batch is
// read one reply at a time: a connection that asks for those takes arrays
// up to this long.
inline constexpr std::int64_t kMaxTopologyElements = 16384;
inline constexpr std::int64_t kMaxBulkLength = std::int64_t{512} << 20;
inline constexpr std::size_t kMaxLineLength = std::size_t{64} << 10;

// Replies out of the bytes a server sends, in pieces of any size. A reply
// that announces more than the bounds above is a protocol error, refused
// before any of it is held; the replies before it still come out.
class ReplyReader {
 public:
  ReplyReader();
  ReplyReader(ReplyReader&&) noexcept = default;
  ReplyReader& operator=(ReplyReader&&) noexcept = default;
  ~ReplyReader();

  // Fails only when the reader has already failed.
  Error Feed(std::string_view bytes);
  // The next whole reply, nothing while it has not arrived yet, or the
  // protocol error; after an error the reader yields nothing more.
  Result<std::optional<Reply>> Next();
  // True when no byte of an unfinished reply is held.
  bool Empty() const;
  // The room the reader's buffer takes, in bytes.
  std::size_t BufferRoom() const;
  // The longest array a reply may announce from now on (kMaxArrayElements
  // until set).
  void LimitArrays(std::int64_t elements) { announcements_.maxElements = elements; }

 private:
  // Follows the stream ahead of hiredis, item by item, so that an
  // announcement is refused before hiredis acts on it: it allocates an
  // array's slots as soon as it has read the count, and holds a bulk string
  // or a line until its last byte has come.
  class Announcements {
   public:
    // How many leading bytes of `bytes` may go on to hiredis: all of them,
    // or those before the item that `refused` is set for.
    std::size_t Scan(std::string_view bytes, Error& refused);
    std::int64_t maxElements = kMaxArrayElements;

   private:
    Error lineByte(char c);
    Error endOfLine();
    bool isLength() const { return type_ == '$' || type_ == '*'; }

    enum class State { Type, Line, Payload, Unchecked };
    State state_ = State::Type;
    char type_ = 0;
    std::size_t lineLength_ = 0;  // bytes of the line so far
    bool cr_ = false;             // and a '\r' after them, which may end it
    std::string length_;          // a length line so far
    std::int64_t payload_ = 0;    // bytes of a bulk string and its CRLF still to come
  };

  // A buffer grown past 256 KiB by a large reply, given back once
  // that reply is out and nothing of the next one is held.
  void shrinkBuffer();

  struct freeReader {
    void operator()(redisReader* r) const;
  };
  std::unique_ptr<redisReader, freeReader> r_;
  Announcements announcements_;
  Error refused_;  // given out once the replies before it are
};

}  // namespace qf::gateway::external::redis
