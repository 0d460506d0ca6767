/*
 * Tests attribute contexts: how keys compare, how a child context reads through to its parent, use
 * from several threads, and the misuse that ends the process. A key carries both a type and a
 * value, so equal text in different types names different attributes. Lookups try the local store
 * first and then the parent, while writes stay local. The death tests at the end also fix the
 * state of a context after it has been moved from.
 */
#include "lib/util/context/context.hpp"

#include <any>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qf::util::context {
namespace {

// Has no operator==, so it serves as a key that cannot be compared.
struct NoEquality {
  int v = 0;
};

TEST(KeyTest, ComparesByTypeAndValue) {
  struct Row {
    const char* name;
    Key a;
    Key b;
    bool equal;
  };
  // A literal is stored as std::string, so it equals a std::string key but not a ContextKey with
  // the same text. An int 1 and a long 1 differ by type alone. nullptr makes the same absent key
  // as Key().
  const Row rows[] = {
      {"same ContextKey text", ContextKey("SessionID"), ContextKey("SessionID"), true},
      {"other ContextKey text", ContextKey("SessionID"), ContextKey("SessionTargetID"), false},
      {"ContextKey vs std::string", ContextKey("SessionID"), std::string("SessionID"), false},
      {"literal is a std::string key", "SessionID", std::string("SessionID"), true},
      {"int vs long", 1, 1L, false},
      {"equal ints", 7, 7, true},
      {"absent vs absent", Key(), nullptr, true},
      {"absent vs empty string", Key(), std::string(), false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.a == r.b, r.equal) << r.name;
    // Equality must hold in both directions. Hashes are compared only for equal keys, since
    // unequal keys may share a hash.
    EXPECT_EQ(r.b == r.a, r.equal) << r.name;
    if (r.equal) {
      EXPECT_EQ(r.a.Hash(), r.b.Hash()) << r.name;
    }
  }
}

TEST(ContextTest, LocalAttributes) {
  auto ctx = NewContext();
  const ContextKey k("SessionID");

  EXPECT_FALSE(ctx->ContainsAttribute(k));
  EXPECT_FALSE(ctx->GetAttribute(k).has_value());

  ctx->SetAttribute(k, std::string("first"));
  ctx->SetAttribute(k, std::string("second"));
  EXPECT_EQ(AttributeAs<std::string>(*ctx, k), "second");
  // Asking for the wrong type gives nullopt, the same result as for a missing value.
  EXPECT_EQ(AttributeAs<int>(*ctx, k), std::nullopt);

  // The plain string with the same text is another key.
  EXPECT_FALSE(ctx->ContainsAttribute(std::string("SessionID")));
  ctx->SetAttribute(std::string("SessionID"), 5);
  EXPECT_EQ(AttributeAs<std::string>(*ctx, k), "second");
  EXPECT_EQ(AttributeAs<int>(*ctx, std::string("SessionID")), 5);

  ctx->RemoveAttribute(k);
  EXPECT_FALSE(ctx->ContainsAttribute(k));
  EXPECT_TRUE(ctx->ContainsAttribute(std::string("SessionID")));
  ctx->RemoveAttribute(k);  // removing a missing key is harmless
  EXPECT_EQ(ctx->Parent(), nullptr);
}

TEST(ContextTest, ParentChain) {
  auto parent = NewContext();
  auto child = NewContext(parent);
  const ContextKey k("k"), absent("absent-value"), other("other");
  EXPECT_EQ(child->Parent(), parent);

  parent->SetAttribute(k, 1);
  parent->SetAttribute(absent, 2);
  parent->SetAttribute(other, 3);

  // Read through from the parent.
  EXPECT_TRUE(child->ContainsAttribute(k));
  EXPECT_EQ(AttributeAs<int>(*child, k), 1);

  // A local absent value stops the lookup: the parent's value stays hidden.
  child->SetAttribute(absent, std::any());
  EXPECT_TRUE(child->ContainsAttribute(absent));
  // ContainsAttribute is true while GetAttribute is empty; the pair of calls tells a stored absent
  // value from a missing key.
  EXPECT_FALSE(child->GetAttribute(absent).has_value());

  // Writes are local and hide the parent's value; the parent keeps its own.
  child->SetAttribute(k, 10);
  EXPECT_EQ(AttributeAs<int>(*child, k), 10);
  EXPECT_EQ(AttributeAs<int>(*parent, k), 1);

  // Remove takes the local value first, then reaches into the parent.
  child->RemoveAttribute(k);
  // Only the local 10 was removed, so the parent's 1 shows again; a second removal of the same key
  // would delete that too.
  EXPECT_EQ(AttributeAs<int>(*child, k), 1);
  // The child has no value of its own for this key, so the call deletes the parent's attribute,
  // and other children of that parent would lose it as well.
  child->RemoveAttribute(other);
  EXPECT_FALSE(parent->ContainsAttribute(other));
  EXPECT_FALSE(child->ContainsAttribute(other));
}

// Threads with even numbers write to the child and those with odd numbers to the parent, so both
// stores change while lookups pass through them. The lock order, child before parent, must stay
// the same on each path, or two threads could block each other.
TEST(ContextTest, ManyTasksOnChildAndParent) {
  auto parent = NewContext();
  auto child = NewContext(parent);
  constexpr int kThreads = 6, kRounds = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = "own" + std::to_string(t);
      for (int i = 0; i < kRounds; ++i) {
        // Each writer works on keys of its own; lookups and removals that
        // fall through to the parent take both locks, child first.
        (t % 2 == 0 ? child : parent)->SetAttribute(own, i);
        (void)child->GetAttribute(own);
        (void)child->ContainsAttribute(ContextKey("shared"));
        // The key exists nowhere, so each removal goes on to the parent and exercises both locks.
        child->RemoveAttribute(ContextKey("never-set"));
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    // After the join, the child sees the last value of each thread, 1999, either in its own store
    // or through the parent.
    EXPECT_EQ(AttributeAs<int>(*child, "own" + std::to_string(t)), kRounds - 1) << t;
  }
}

using ContextDeathTest = ::testing::Test;

TEST(ContextDeathTest, FatalProgrammingErrors) {
  // This style runs the test binary anew for each death check instead of only forking, which
  // avoids trouble with threads that are already running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ctx = NewContext();
  // Each fatal call runs in a child process, so `ctx` here stays unchanged and usable.
  EXPECT_DEATH(ctx->SetAttribute(Key(), 1), "nil key");
  EXPECT_DEATH(ctx->SetAttribute(nullptr, 1), "nil key");
  EXPECT_DEATH(ctx->SetAttribute(NoEquality{}, 1), "key is not comparable");
  // A lookup with a key that cannot be compared simply finds nothing; only storing under such a
  // key is fatal.
  EXPECT_FALSE(ctx->ContainsAttribute(NoEquality{}));

  defaultContext from;
  // The move leaves `from` without an attribute store. The four attribute calls on it are then
  // fatal, while Parent() still works and returns null.
  defaultContext to(std::move(from));
  to.SetAttribute(ContextKey("k"), 1);
  EXPECT_TRUE(to.ContainsAttribute(ContextKey("k")));
  EXPECT_DEATH((void)from.GetAttribute(ContextKey("k")), "Attribute Manager: must be initialized");
  EXPECT_DEATH((void)from.ContainsAttribute(ContextKey("k")), "Attribute Manager: must be initialized");
  EXPECT_DEATH(from.SetAttribute(ContextKey("k"), 1), "Attribute Manager: must be initialized");
  EXPECT_DEATH(from.RemoveAttribute(ContextKey("k")), "Attribute Manager: must be initialized");
  EXPECT_EQ(from.Parent(), nullptr);
}

}  // namespace
}  // namespace qf::util::context
