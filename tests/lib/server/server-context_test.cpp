/*
 * Checks that a connection's context and the server's context keep separate attributes, although
 * the first refers to the second. Two servlet contexts share one server context; the same key is
 * set, read and removed on each level to show that nothing leaks between them.
 */
#include "lib/server/server-context.hpp"

#include <string>

#include <gtest/gtest.h>

#include "lib/server/servlet-context.hpp"

namespace qf::server {
namespace {

using util::context::AttributeAs;
using util::context::ContextKey;

TEST(ServerContextTest, ServletContextDoesNotReachServerAttributes) {
  const ServerCtxPtr server = NewServerCtx();
  ASSERT_NE(server, nullptr);
  EXPECT_NE(NewServerCtx(), server);  // a new one on every call
  EXPECT_EQ(server->Parent(), nullptr);

  const ServletCtxPtr a = NewServletCtx(server);
  const ServletCtxPtr b = NewServletCtx(server);
  EXPECT_EQ(a->ServerCtx(), server);
  // The server context is reached through ServerCtx() and is not the parent, so a lookup on the
  // connection does not fall through to it.
  EXPECT_EQ(a->Parent(), nullptr);

  const ContextKey key("Config");
  server->SetAttribute(key, std::string("server-wide"));
  EXPECT_FALSE(a->ContainsAttribute(key));
  EXPECT_FALSE(a->GetAttribute(key).has_value());
  EXPECT_EQ(AttributeAs<std::string>(*a->ServerCtx(), key), "server-wide");

  // Each connection's attributes are its own; removing one there leaves the
  // server's value alone.
  a->SetAttribute(key, std::string("a"));
  EXPECT_EQ(AttributeAs<std::string>(*a, key), "a");
  EXPECT_FALSE(b->ContainsAttribute(key));
  a->RemoveAttribute(key);
  // b never held the key, so this also covers removing an absent attribute.
  b->RemoveAttribute(key);
  EXPECT_FALSE(a->ContainsAttribute(key));
  EXPECT_EQ(AttributeAs<std::string>(*server, key), "server-wide");
}

}  // namespace
}  // namespace qf::server
