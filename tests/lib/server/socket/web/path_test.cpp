/*
 * Checks cleanPath against a table of raw paths and their normal forms, where an empty path
 * becomes the root.
 */
#include "lib/server/socket/web/http-server.hpp"

#include <gtest/gtest.h>

namespace qf::server::socket::web {
namespace {

TEST(CleanPath, Table) {
  struct Case {
    std::string_view in, want;
  };
  // Only whole segments count as dots, so "..b" stays. A final ".." drops "b" but leaves the
  // slash: "/a/".
  const Case cases[] = {
      {"/webapp", "/webapp"},
      {"/webapp/", "/webapp/"},
      {"//webapp", "/webapp"},
      {"/a//b///c", "/a/b/c"},
      {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/a/b/..", "/a/"},
      {"/a/b/.", "/a/b/"},
      {"/../../x", "/x"},
      {"/..", "/"},
      {"/", "/"},
      {"", "/"},
      {"/a/..b/c.", "/a/..b/c."},
      {"/x/../../webapp", "/webapp"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace qf::server::socket::web
