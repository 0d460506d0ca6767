#include "gateway/external/redis/reply.hpp"

#include <gtest/gtest.h>

namespace qf::gateway::external::redis {
namespace {

using Kind = Reply::Kind;
using namespace std::string_literals;

TEST(FormatCommand, WritesAnArrayOfBulkStrings) {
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
      for (;;) {
        auto next = r.Next();
        ASSERT_TRUE(next);
        if (!*next) break;
        got.push_back(std::move(**next));
      }
    }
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

TEST(ReplyReader, HoldsAnUnfinishedReply) {
  ReplyReader r;
  ASSERT_FALSE(r.Feed("$5\r\nab"));
  auto next = r.Next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(*next);
  EXPECT_FALSE(r.Empty());
}

TEST(ReplyReader, ProtocolErrorIsFinal) {
  ReplyReader r;
  ASSERT_FALSE(r.Feed("?what\r\n+OK\r\n"));
  auto next = r.Next();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().Message().find("Protocol error"), std::string::npos) << next.error().Message();
  EXPECT_FALSE(r.Next());
}

}  // namespace
}  // namespace qf::gateway::external::redis
