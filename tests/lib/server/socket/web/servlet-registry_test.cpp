/*
 * Checks how a servlet registry looks up a servlet by path and how it passes lifecycle hooks on to
 * the servlets it holds. The lookup test builds a new registry for each table row, so no
 * registration leaks from one row to the next. The hook test runs inside a coroutine on an asio
 * loop, since the hooks are awaited, and reads back the events that the recording servlets noted.
 * An Error that converts to false means success, which is why EXPECT_FALSE wraps the Init and
 * OnStart calls.
 */
#include "lib/server/socket/web/servlet-registry.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/server/socket/loopback.hpp"
#include "lib/server/socket/web/servlet.hpp"

namespace qf::server::socket::web {
namespace {

using socket::testing::RunLoop;
using Recorder = socket::testing::Recorder<Servlets>;

TEST(ServletRegistry, FindTakesTheExactPathOrForAnEmptyOneTheOnlyServlet) {
  const auto a = std::make_shared<Recorder>();
  const auto b = std::make_shared<Recorder>();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::shared_ptr<Recorder>>> registered;
    std::string path;
    std::shared_ptr<Recorder> want;
  };
  // An empty path finds the only servlet when there is one, and a servlet registered under "" even
  // when others exist. With two named servlets it finds nothing.
  const Case cases[] = {
      {"exact path", {{"/webapp", a}, {"/other", b}}, "/other", b},
      {"empty path, one servlet", {{"/webapp", a}}, "", a},
      {"empty path, two servlets", {{"/webapp", a}, {"/other", b}}, "", nullptr},
      {"empty path registered", {{"", a}, {"/other", b}}, "", a},
      {"trailing slash counts", {{"/webapp", a}}, "/webapp/", nullptr},
      {"letter case counts", {{"/webapp", a}}, "/WebApp", nullptr},
      {"no prefix match", {{"/web", a}}, "/webapp", nullptr},
      {"a second registration replaces the first", {{"/webapp", b}, {"/webapp", a}}, "/webapp", a},
      {"nothing registered", {}, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServletRegistry r;
    // A vector of pairs keeps both entries for "/webapp" and their order: b goes in first, then a,
    // so a must be found.
    for (const auto& [path, servlet] : c.registered) r.Register(path, servlet);
    EXPECT_EQ(r.Find(c.path), c.want);
  }
}

TEST(ServletRegistry, HooksReachEveryServletAndTheFirstFailingInitEndsTheFanOut) {
  asio::io_context ctx;
  RunLoop(ctx, []() -> asio::awaitable<void> {
    const ServerCtxPtr serverCtx = NewServerCtx();
    const std::vector<std::string> all = {"Init", "OnStart", "OnStop", "Destroy"};

    // With no servlets, Init and OnStart must succeed and all four hooks must still complete.
    ServletRegistry none;
    EXPECT_FALSE(co_await none.Init(serverCtx));
    EXPECT_FALSE(co_await none.OnStart(serverCtx));
    co_await none.OnStop(serverCtx);
    co_await none.Destroy(serverCtx);

    ServletRegistry two;
    auto a = std::make_shared<Recorder>();
    auto b = std::make_shared<Recorder>();
    two.Register("/a", a);
    two.Register("/b", b);
    EXPECT_FALSE(co_await two.Init(serverCtx));
    EXPECT_FALSE(co_await two.OnStart(serverCtx));
    co_await two.OnStop(serverCtx);
    co_await two.Destroy(serverCtx);
    EXPECT_EQ(a->Events(), all);
    EXPECT_EQ(b->Events(), all);

    // Every servlet failing: the first one reached stops the fan-out.
    ServletRegistry failing;
    auto c = std::make_shared<Recorder>();
    auto d = std::make_shared<Recorder>();
    c->initErr = Error::New("c refused");
    d->initErr = Error::New("d refused");
    failing.Register("/c", c);
    failing.Register("/d", d);
    const Error err = co_await failing.Init(serverCtx);
    EXPECT_TRUE(err.Message() == "c refused" || err.Message() == "d refused") << err.Message();
    // A failing Init still records its event, so a total of one proves that the other servlet was
    // never called. Either message is accepted above, because the test does not rely on which
    // servlet comes first.
    EXPECT_EQ(c->Events().size() + d->Events().size(), 1u);
  }());
}

}  // namespace
}  // namespace qf::server::socket::web
