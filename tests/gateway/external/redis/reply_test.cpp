#include "gateway/external/redis/reply.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qf::gateway::external::redis {
namespace {

using Kind = Reply::Kind;
using namespace std::string_literals;

TEST(FormatCommand, WritesAnArrayOfBulkStrings) {
  // The explicit length 5 keeps the NUL, at which a plain literal would end; the s suffix on the
  // expected text does the same. The argument's own line break counts toward $5 and is followed by
  // the terminating one, hence two in a row.
  const std::vector<std::string> args{"SUBSCRIBE", "/webapp", std::string("a\0b\r\n", 5)};
  auto cmd = FormatCommand(args);
  ASSERT_TRUE(cmd);
  EXPECT_EQ(*cmd, "*3\r\n$9\r\nSUBSCRIBE\r\n$7\r\n/webapp\r\n$5\r\na\0b\r\n\r\n"s);
}

// Every kind of reply, nested, fed in pieces of every size: each comes out
// whole, once, in order.
TEST(ReplyReader, RepliesFromPiecesOfAnySize) {
  const std::string stream =
      "+OK\r\n:-42\r\n$5\r\nhe\r\no\r\n$-1\r\n*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n*1\r\n:1\r\n-ERR bad\r\n*0\r\n";
  for (std::size_t piece = 1; piece <= stream.size(); ++piece) {
    SCOPED_TRACE(piece);
    ReplyReader r;
    std::vector<Reply> got;
    for (std::size_t off = 0; off < stream.size(); off += piece) {
      ASSERT_FALSE(r.Feed(std::string_view(stream).substr(off, piece)));
      // A piece may complete several replies or none, so Next is drained after every Feed. With
      // the whole stream as one piece, all seven come out of this loop in a single round.
      for (;;) {
        auto next = r.Next();
        ASSERT_TRUE(next);
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
    // No bytes may be left over once the last reply is out.
    EXPECT_TRUE(r.Empty());
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0].kind, Kind::Status);
    EXPECT_EQ(got[0].str, "OK");
    EXPECT_EQ(got[1].kind, Kind::Integer);
    EXPECT_EQ(got[1].integer, -42);
    EXPECT_EQ(got[2].kind, Kind::String);
    EXPECT_EQ(got[2].str, "he\r\no");
    EXPECT_EQ(got[3].kind, Kind::Nil);
    ASSERT_EQ(got[4].kind, Kind::Array);
    ASSERT_EQ(got[4].elements.size(), 3u);
    EXPECT_EQ(got[4].elements[0].str, "message");
    EXPECT_EQ(got[4].elements[1].str, "c");
    ASSERT_EQ(got[4].elements[2].elements.size(), 1u);
    EXPECT_EQ(got[4].elements[2].elements[0].integer, 1);
    EXPECT_EQ(got[5].kind, Kind::Error);
    EXPECT_EQ(got[5].str, "ERR bad");
    EXPECT_EQ(got[6].kind, Kind::Array);
    EXPECT_TRUE(got[6].elements.empty());
  }
}

// The buffer a large reply grew is given back once the reply is out and
// nothing of the next is held; the reply itself comes out whole.
TEST(ReplyReader, GivesBackTheBufferOfALargeReply) {
  const std::string payload(4 << 20, 'p');
  const std::string big = "*3\r\n$7\r\nmessage\r\n$1\r\nc\r\n$" + std::to_string(payload.size()) + "\r\n" + payload + "\r\n";
  const std::string next = "$5\r\nhello\r\n";
  const std::string stream = big + next.substr(0, 3);  // the next one begun in the same read
  ReplyReader r;
  std::vector<Reply> got;
  auto drain = [&] {
    for (;;) {
      auto n = r.Next();
      ASSERT_TRUE(n);
      if (!*n) break;
      got.push_back(std::move(**n));
    }
  };
  for (std::size_t off = 0; off < stream.size(); off += 16384) {
    ASSERT_FALSE(r.Feed(std::string_view(stream).substr(off, 16384)));
    drain();
  }
  ASSERT_EQ(got.size(), 1u);
  ASSERT_EQ(got[0].elements.size(), 3u);
  EXPECT_TRUE(got[0].elements[2].str == payload);
  EXPECT_GT(r.BufferRoom(), payload.size());  // the next reply's start is still in it
  ASSERT_FALSE(r.Feed(std::string_view(next).substr(3)));
  drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].str, "hello");
  EXPECT_LE(r.BufferRoom(), std::size_t{256} << 10);
  EXPECT_TRUE(r.Empty());
  // The fresh buffer reads on as the old one did.
  ASSERT_FALSE(r.Feed(":7\r\n"));
  drain();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].integer, 7);
}

TEST(ReplyReader, HoldsAnUnfinishedReply) {
  ReplyReader r;
  // Two of the five announced bytes: not an error, but the reader is not empty either.
  ASSERT_FALSE(r.Feed("$5\r\nab"));
  auto next = r.Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_FALSE(r.Empty());
}

TEST(ReplyReader, ProtocolErrorIsFinal) {
  ReplyReader r;
  // Feed accepts the bytes and Next reports the bad type byte. The valid +OK behind it must not
  // come out on the second call.
  ASSERT_FALSE(r.Feed("?what\r\n+OK\r\n"));
  auto next = r.Next();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().Message().find("Protocol error"), std::string::npos) << next.error().Message();
  EXPECT_FALSE(r.Next());
}

// What a stream gives, fed `piece` bytes at a time: its replies, and the
// text of the error that ended it (empty when none did).
struct Outcome {
  std::vector<Reply> replies;
  std::string error;
};
// Stops at the first error and keeps the replies read before it. `piece` must be above zero, or
// the offset would never advance.
Outcome readAll(std::string_view stream, std::size_t piece) {
  ReplyReader r;
  Outcome out;
  for (std::size_t off = 0; off < stream.size() && out.error.empty(); off += piece) {
    if (Error e = r.Feed(stream.substr(off, piece))) out.error = e.Message();
    while (out.error.empty()) {
      auto next = r.Next();
      if (!next) {
        out.error = next.error().Message();
      } else if (*next) {
        out.replies.push_back(std::move(**next));
      } else {
        break;
      }
    }
  }
  return out;
}

// The bounds on what a reply announces hold however the bytes are cut, the
// replies before a refused one come out, and a refused announcement is
// refused before its contents come.
TEST(ReplyReader, RefusesAnnouncementsBeyondItsBounds) {
  // The bound leaves out the type byte and the line ending: "+" with 65536 letters passes, while
  // one letter more is refused even before a line ending arrives.
  const std::string longest(kMaxLineLength, 'a');
  struct Case {
    std::string name, stream;
    std::size_t replies;
    std::string error;  // empty: none
  };
  const Case cases[] = {
      {"pattern message", "*4\r\n$8\r\npmessage\r\n$1\r\n*\r\n$1\r\nc\r\n$1\r\nx\r\n", 1, ""},
      {"five elements", "*5\r\n", 0, "a reply announces an array of 5 elements (at most 4)"},
      {"the fuzzer's billion", "*1000000000\r\n\x8a\r\n", 0,
       "a reply announces an array of 1000000000 elements (at most 4)"},
      {"nested", "*2\r\n:1\r\n*9\r\n", 0, "array of 9 elements"},
      {"after a good reply", "+OK\r\n*5\r\n:1\r\n", 1, "array of 5 elements"},
      {"nil array and string", "*-1\r\n$-1\r\n", 2, ""},
      {"payload not read as a header", "$6\r\n*9\r\n\r\n\r\n", 1, ""},
      {"largest bulk string, still coming", "$536870912\r\nabc", 0, ""},
      {"bulk string too long", "$536870913\r\n", 0,
       "a reply announces a bulk string of 536870913 bytes (at most 536870912)"},
      {"length beyond 64 bits", "$99999999999999999999\r\n", 0, R"(bad length "99999999999999999999")"},
      {"endless length", "*1111111111111111111111111", 0, "bad length"},
      {"signed length", "$+5\r\nhello\r\n", 0, R"(bad length "+5")"},
      {"other negative length", "$-2\r\n", 0, R"(bad length "-2")"},
      {"empty count", "*\r\n", 0, R"(bad length "")"},
      {"length of bytes that are not text", "*10\xf0\xf0\r\n", 0, R"(bad length "10\xf0\xf0")"},
      {"longest line", "+" + longest + "\r\n", 1, ""},
      {"longer line, unfinished", "+" + longest + "a", 0, "a reply line is longer than 65536 bytes"},
  };
  for (const auto& c : cases) {
    // For streams under 1000 bytes the first two sizes both mean a single Feed; 3 and 1 split
    // headers and line endings.
    const std::size_t pieces[] = {c.stream.size(), 1000, 3, 1};
    for (std::size_t piece : pieces) {
      // hiredis searches an unfinished line from its start again per piece.
      if (piece < 1000 && c.stream.size() > 1000) continue;
      SCOPED_TRACE(c.name + ", pieces of " + std::to_string(piece));
      const Outcome got = readAll(c.stream, piece);
      // Checked for refused streams too: "+OK" before "*5" must still be counted.
      EXPECT_EQ(got.replies.size(), c.replies);
      if (c.error.empty()) {
        EXPECT_EQ(got.error, "");
      } else {
        EXPECT_THAT(got.error, ::testing::StartsWith("Redis: Protocol error, "));
        EXPECT_THAT(got.error, ::testing::HasSubstr(c.error));
      }
    }
  }
}

}  // namespace
}  // namespace qf::gateway::external::redis
