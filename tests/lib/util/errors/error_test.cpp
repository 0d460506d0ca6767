/*
 * Checks that errors compare by identity, that a typed error can be found again by its type, and
 * that Boost.Asio codes become ErrEOF, a NetError or no error.
 */
#include "lib/util/errors/error.hpp"

#include <boost/asio/error.hpp>
#include <gtest/gtest.h>

namespace qf {
namespace {

TEST(Error, FixedErrorsCompareByIdentityNotText) {
  // Each call of New makes a distinct error, so equal text is not enough; a copy, in contrast,
  // stays equal to its source.
  const Error again = Error::New("EOF");
  EXPECT_EQ(ErrEOF.Message(), again.Message());
  EXPECT_FALSE(ErrEOF == again);
  const Error copy = ErrEOF;
  EXPECT_TRUE(copy == ErrEOF);
  EXPECT_FALSE(Error{});
  EXPECT_TRUE(Error{} == Error{});
}

TEST(Error, TypedErrorsAreFoundByType) {
  const Error e = Error::Make<NetError>("i/o timeout", true, true);
  ASSERT_NE(e.As<NetError>(), nullptr);
  EXPECT_TRUE(e.As<NetError>()->Timeout());
  EXPECT_EQ(ErrEOF.As<NetError>(), nullptr);
  EXPECT_EQ(fmt::format("read: {}", e), "read: i/o timeout");
}

TEST(Error, FromErrorCodeMapsEndOfStreamAndTimeouts) {
  EXPECT_TRUE(FromErrorCode(boost::asio::error::eof) == ErrEOF);
  EXPECT_TRUE(FromErrorCode(boost::asio::error::timed_out).As<NetError>()->Timeout());
  const Error reset = FromErrorCode(boost::asio::error::connection_reset);
  ASSERT_TRUE(reset.Is<NetError>());
  EXPECT_FALSE(reset.As<NetError>()->Timeout());
  // A default error code means success, which maps to the empty Error.
  EXPECT_TRUE(FromErrorCode({}).Ok());
}

TEST(ErrorDeathTest, FatalEndsTheProcessWithItsText) {
  // The statement runs in a child process, and the text is matched as a pattern against what that
  // process writes to standard error.
  EXPECT_DEATH(Fatal("nil key"), "nil key");
}

}  // namespace
}  // namespace qf
