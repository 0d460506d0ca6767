#include "servlet/webapp-servlet.hpp"

#include <gtest/gtest.h>

#include <array>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/url/parse.hpp>

#include "gateway/const.hpp"
#include "config/config.hpp"
#include "gateway/external/grpc/grpc.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/server/socket/loopback.hpp"
#include "lib/server/socket/web/client.hpp"
#include "lib/server/socket/web/server.hpp"
#include "lib/util/jwt/keys.hpp"
#include "gateway/subscribe/fake-source.hpp"
#include "push/push-subscriber.hpp"

namespace qf::app::servlet {
namespace {

namespace http = boost::beast::http;
namespace web = server::socket::web;
namespace subscribe = gateway::subscribe;
namespace metrics = gateway::metrics;
using namespace std::chrono_literals;
using boost::system::error_code;
using server::socket::testing::Eventually;
using server::socket::testing::LogCapture;
using server::socket::testing::RunLoop;
using util::jwt::Key;
using util::jwt::testing::B64;
using util::jwt::testing::ECKey;
using util::jwt::testing::PublicOf;
using util::jwt::testing::RSAKey;
using util::jwt::testing::SignHMAC;
using util::jwt::testing::SignRaw;
using web::testing::Client;
using web::testing::Reply;
using web::testing::UpgradeRequest;

const Key& Private() {
  static const Key k = RSAKey();
  return k;
}

std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Mint(std::string_view alg, boost::json::object claims, const Key& key = Private()) {
  auto token = util::jwt::Sign(alg, claims, key);
  EXPECT_TRUE(token) << token.error().Message();
  return token ? *token : std::string();
}

// A member's token, valid for an hour.
std::string MemberToken(std::string_view sub, std::string_view alg = "RS256") {
  return Mint(alg, {{"sub", sub}, {"exp", Now() + 3600}});
}

std::shared_ptr<const util::jwt::KeySet> OneKey(Key pub) {
  auto set = util::jwt::KeySet::Of({{std::move(pub), std::nullopt, std::nullopt}});
  EXPECT_TRUE(set);
  return std::make_shared<const util::jwt::KeySet>(std::move(*set));
}

// Its backends never open: a request is answered with "GRPC Client is not
// initialized", and the dispatch task is driven directly.
template <class Servlet = WebappServlets>
std::shared_ptr<Servlet> NewServlet(
    std::shared_ptr<app::push::PushSubscriber> push = std::make_shared<app::push::PushSubscriber>()) {
  auto s = std::make_shared<Servlet>(std::make_shared<gateway::external::grpc::Client>(), std::move(push));
  s->VerifyKeys = std::make_shared<KeyRing>(OneKey(PublicOf(Private())));
  return s;
}

web::RequestCtx Request(const std::string& target) {
  http::request<http::string_body> req{http::verb::get, target, 11};
  return web::RequestCtx(std::move(req), "/webapp", boost::urls::url(boost::urls::parse_origin_form(target).value()),
                         "127.0.0.1:1");
}

template <class T>
std::optional<T> Attr(const server::ServletCtx& ctx, const util::context::Key& key) {
  const std::any v = ctx.GetAttribute(key);
  if (const T* p = std::any_cast<T>(&v)) return *p;
  return std::nullopt;
}

bool IsUUID4(const std::string& s) {
  static const std::regex re("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

// The token with its signature's last character changed in the bits past
// the signature's last byte only: the same bytes, another spelling.
std::string WithUnusedSignatureBits(std::string token) {
  static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  char& last = token.back();
  last = alphabet[alphabet.find(last) ^ 1];
  return token;
}

// Every way a token can be refused, and the forms that are admitted; no
// error text ever holds the token or a piece of it.
TEST(WebappHandshake, TokenTable) {
  const std::string claims = R"({"sub":"m1"})";
  const std::string good = MemberToken("m1");
  // A 2048-bit signature is 256 bytes: its last base64url character holds
  // four bits that belong to no byte.
  ASSERT_EQ(good.size() - good.rfind('.') - 1, 342u);
  std::string dotsEscaped = good;
  for (auto pos = dotsEscaped.find('.'); pos != std::string::npos; pos = dotsEscaped.find('.', pos)) {
    dotsEscaped.replace(pos, 1, "%2E");
  }
  struct Case {
    std::string name, token, query;  // query: the request target's query when not plain authToken=token
    std::string err;                 // empty: admitted
  };
  const std::vector<Case> cases = {
      {"RS256", MemberToken("m1", "RS256"), "", ""},
      {"RS384", MemberToken("m1", "RS384"), "", ""},
      {"RS512", MemberToken("m1", "RS512"), "", ""},
      {"percent-encoded", good, "authToken=" + dotsEscaped, ""},
      {"first of two counts", good, "x=1&authToken=" + good + "&authToken=nonsense", ""},
      {"first of two counts, refused", good, "authToken=nonsense&authToken=" + good,
       "token contains an invalid number of segments"},
      {"no authToken", good, "token=" + good, "token contains an invalid number of segments"},
      {"no query", "", "-", "token contains an invalid number of segments"},
      {"the name's letter case counts", good, "authtoken=" + good, "token contains an invalid number of segments"},
      {"none", B64(R"({"alg":"none"})") + "." + B64(claims) + ".", "", "Unexpected signing method: none"},
      {"HS256", SignHMAC(R"({"alg":"HS256","typ":"JWT"})", claims, "k"), "", "Unexpected signing method: HS256"},
      {"PS256", SignRaw(R"({"alg":"PS256"})", claims, Private(), EVP_sha256(), RSA_PKCS1_PSS_PADDING), "",
       "Unexpected signing method: PS256"},
      {"ES256", SignRaw(R"({"alg":"ES256"})", claims, ECKey(), EVP_sha256()), "", "Unexpected signing method: ES256"},
      {"signed with another key", Mint("RS256", {{"sub", "m1"}}, RSAKey()), "", "signature is invalid"},
      {"expired", Mint("RS256", {{"sub", "m1"}, {"exp", Now() - 60}}), "", "Token is expired"},
      {"not valid yet", Mint("RS256", {{"sub", "m1"}, {"nbf", Now() + 600}}), "", "Token is not valid yet"},
      {"issued in the future", Mint("RS256", {{"sub", "m1"}, {"iat", Now() + 600}}), "", "Token used before issued"},
      {"no sub", Mint("RS256", {{"exp", Now() + 60}}), "", ErrNoMemberID.Message()},
      {"numeric sub", Mint("RS256", {{"sub", 42}}), "", ErrNoMemberID.Message()},
      {"null sub", Mint("RS256", {{"sub", nullptr}}), "", ErrNoMemberID.Message()},
      {"crit header", SignRaw(R"({"alg":"RS256","crit":["exp"]})", claims, Private(), EVP_sha256()), "",
       "token is malformed: critical header parameters are not understood"},
      {"empty crit header", SignRaw(R"({"alg":"RS256","crit":[]})", claims, Private(), EVP_sha256()), "",
       "token is malformed: critical header parameters are not understood"},
      {"signature spelled with unused bits set", WithUnusedSignatureBits(good), "",
       "token is malformed: illegal base64url data"},
      {"exp beyond any clock", SignRaw(R"({"alg":"RS256"})", R"({"sub":"m1","exp":1e400})", Private(), EVP_sha256()),
       "", "Token has an invalid exp claim"},
  };
  auto s = NewServlet();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target =
        c.query == "-" ? "/webapp" : "/webapp?" + (c.query.empty() ? "authToken=" + c.token : c.query);
    auto req = Request(target);
    auto ctx = s->ServletCtx(server::NewServerCtx());
    auto r = s->Handshake(ctx, req);
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_FALSE(ctx->ContainsAttribute(gateway::kSessionID));
      EXPECT_FALSE(ctx->ContainsAttribute(gateway::kSessionTargetID));
      if (!c.token.empty()) {
        EXPECT_EQ(r.error().Message().find(c.token), std::string::npos);
      }
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->has_value());  // no extra response header
    const auto id = Attr<std::string>(*ctx, gateway::kSessionID);
    ASSERT_TRUE(id);
    EXPECT_TRUE(IsUUID4(*id)) << *id;
    EXPECT_EQ(Attr<gateway::ClientType>(*ctx, gateway::kSessionClientType), gateway::ClientType::MEMBER);
    EXPECT_EQ(Attr<std::string>(*ctx, gateway::kSessionTargetID), "m1");
  }
}

std::shared_ptr<const util::jwt::KeySet> Shared(Result<util::jwt::KeySet> set) {
  EXPECT_TRUE(set) << set.error().Message();
  return set ? std::make_shared<const util::jwt::KeySet>(std::move(*set)) : nullptr;
}

// Which key set and rules admit which token, and the reason each refusal
// is counted under.
TEST(WebappHandshake, KeysRulesAndRefusalReasons) {
  using metrics::Counter;
  using util::jwt::testing::JWK;
  using util::jwt::testing::PublicPEM;
  const Key& one = Private();
  static const Key two = RSAKey();
  const auto named = Shared(util::jwt::KeySet::Of({{PublicOf(one), "one", {}}, {PublicOf(two), "two", {}}}));
  const auto jwks = Shared(config::ParseVerifyKeys(R"({"keys":[)" + JWK(PublicOf(one), R"("kid":"a")") + "," +
                                                   JWK(PublicOf(two), R"("kid":"b","alg":"RS512")") + "]}"));
  const auto bundle = Shared(config::ParseVerifyKeys(PublicPEM(PublicOf(one)) + PublicPEM(PublicOf(two))));
  const auto single = Shared(config::ParseVerifyKeys(PublicPEM(PublicOf(one))));
  TokenPolicy strict;
  strict.Rules.Issuer = "https://issuer.example";
  strict.Rules.Audience = "gateway";
  strict.Rules.RequireExp = true;
  TokenPolicy lenient;
  lenient.Rules.Leeway = std::chrono::seconds(60);
  const auto signed_ = [](const Key& key, boost::json::object claims, std::string_view kid = {},
                          std::string_view alg = "RS256") {
    auto t = util::jwt::Sign(alg, claims, key, kid);
    EXPECT_TRUE(t);
    return t ? *t : std::string();
  };
  const boost::json::object member{{"sub", "m1"}};
  const boost::json::object parties{{"sub", "m1"}, {"iss", "https://issuer.example"}, {"aud", {"x", "gateway"}},
                                    {"exp", Now() + 60}};
  struct Case {
    std::string name;
    std::shared_ptr<const util::jwt::KeySet> keys;
    TokenPolicy policy;
    std::string token;
    std::optional<Counter> refusal;  // none: admitted
  };
  const std::vector<Case> cases = {
      {"known kid", named, {}, signed_(two, member, "two"), {}},
      {"kid of the other key", named, {}, signed_(two, member, "one"), Counter::TokenRefusedSignature},
      {"unknown kid", named, {}, signed_(one, member, "three"), Counter::TokenRefusedUnknownKid},
      {"no kid, two keys", named, {}, signed_(two, member), {}},
      {"signed by neither", named, {}, signed_(RSAKey(), member), Counter::TokenRefusedSignature},
      {"JWKS by kid", jwks, {}, signed_(one, member, "a"), {}},
      {"JWKS, no kid, the second key's alg", jwks, {}, signed_(two, member, "", "RS512"), {}},
      {"JWKS key bound to another alg", jwks, {}, signed_(two, member, "b", "RS256"), Counter::TokenRefusedSignature},
      {"PEM bundle, the second key", bundle, {}, signed_(two, member), {}},
      {"PEM bundle keys have no kid: a token's is not looked at", bundle, {}, signed_(two, member, "any"), {}},
      {"a single PEM key and a token with a kid, as before", single, {}, signed_(one, member, "k1"), {}},
      {"issuer, audience, exp", named, strict, signed_(one, parties), {}},
      {"another audience", named, strict,
       signed_(one, {{"sub", "m1"}, {"iss", "https://issuer.example"}, {"aud", "other"}, {"exp", Now() + 60}}),
       Counter::TokenRefusedClaims},
      {"another issuer", named, strict,
       signed_(one, {{"sub", "m1"}, {"iss", "https://evil.example"}, {"aud", "gateway"}, {"exp", Now() + 60}}),
       Counter::TokenRefusedClaims},
      {"exp required", named, strict,
       signed_(one, {{"sub", "m1"}, {"iss", "https://issuer.example"}, {"aud", "gateway"}}), Counter::TokenRefusedClaims},
      {"expired within the leeway", named, lenient, signed_(one, {{"sub", "m1"}, {"exp", Now() - 30}}), {}},
      {"expired without a leeway", named, {}, signed_(one, {{"sub", "m1"}, {"exp", Now() - 30}}),
       Counter::TokenRefusedExpired},
      {"not valid yet", named, lenient, signed_(one, {{"sub", "m1"}, {"nbf", Now() + 600}}),
       Counter::TokenRefusedNotYetValid},
      {"empty sub", named, {}, signed_(one, {{"sub", ""}}), Counter::TokenRefusedClaims},
      {"no sub", named, {}, signed_(one, {{"exp", Now() + 60}}), Counter::TokenRefusedClaims},
      {"sub twice", named, {}, SignRaw(R"({"alg":"RS256"})", R"({"sub":"admin","sub":"m1"})", one, EVP_sha256()),
       Counter::TokenRefusedClaims},
      {"header member twice", named, {},
       SignRaw(R"({"alg":"RS256","kid":"two","kid":"one"})", R"({"sub":"m1"})", one, EVP_sha256()),
       Counter::TokenRefusedMalformed},
      {"HS256", named, {}, SignHMAC(R"({"alg":"HS256"})", R"({"sub":"m1"})", "k"), Counter::TokenRefusedMalformed},
      {"no token", named, {}, "", Counter::TokenRefusedMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = NewServlet();
    s->VerifyKeys = std::make_shared<KeyRing>(c.keys);
    s->Policy = c.policy;
    auto req = Request("/webapp?authToken=" + c.token);
    auto ctx = s->ServletCtx(server::NewServerCtx());
    const auto before = metrics::Sum();
    auto r = s->Handshake(ctx, req);
    const auto after = metrics::Sum();
    for (int i = 0; i <= static_cast<int>(Counter::TokenRefusedMalformed) - static_cast<int>(Counter::TokenRefusedSignature);
         ++i) {
      const auto counter = static_cast<Counter>(static_cast<int>(Counter::TokenRefusedSignature) + i);
      EXPECT_EQ(after[counter] - before[counter], c.refusal == counter ? 1u : 0u) << i;
    }
    if (c.refusal) {
      EXPECT_FALSE(r);
      EXPECT_FALSE(ctx->ContainsAttribute(gateway::kSessionTargetID));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Attr<std::string>(*ctx, gateway::kSessionTargetID), "m1");
  }
}

TEST(WebappHandshake, SessionIDsAreFreshVersion4UUIDs) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    auto id = newSessionID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(IsUUID4(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

// The member servlet in a web server on two worker loops over loopback.
// The servlets' Init and Destroy only. No push subscriber here: the dispatch
// task is driven directly.
class Hooks : public server::Lifecycle {
 public:
  explicit Hooks(server::Lifecycle& servlets) : servlets_(servlets) {}
  asio::awaitable<Error> Init(server::ServerCtxPtr ctx) override { co_return co_await servlets_.Init(ctx); }
  asio::awaitable<Error> OnStart(server::ServerCtxPtr) override { co_return Error{}; }
  asio::awaitable<void> OnStop(server::ServerCtxPtr) override { co_return; }
  asio::awaitable<void> Destroy(server::ServerCtxPtr ctx) override { co_await servlets_.Destroy(ctx); }

 private:
  server::Lifecycle& servlets_;
};

struct Gateway {
  asio::io_context ctx;
  LogCapture log;
  std::shared_ptr<WebappServlets> servlet;
  web::Server server{2};
  std::optional<Error> served;

  explicit Gateway(std::int64_t maxQueuedBytes = 0,
                   std::shared_ptr<app::push::PushSubscriber> push = std::make_shared<app::push::PushSubscriber>())
      : Gateway(maxQueuedBytes, NewServlet(std::move(push))) {}
  Gateway(std::int64_t maxQueuedBytes, std::shared_ptr<WebappServlets> s) : servlet(std::move(s)) {
    server.Settings.Socket.Server.Connection.Network = "tcp";
    server.Settings.Socket.Server.Connection.Address = "127.0.0.1:0";
    server.Settings.Socket.ReadWrite.MaxQueuedBytes = maxQueuedBytes;
    server.Registry.Register(std::string(kWebappPath), servlet);
    server.Lifecycle = std::make_shared<Hooks>(server.Registry);
  }
  // Serves from the caller's loop: two gateways can share one.
  asio::awaitable<void> Start() {
    asio::co_spawn(co_await asio::this_coro::executor, [](Gateway& g) -> asio::awaitable<void> { g.served = co_await g.server.ListenAndServe(); }(*this),
                   asio::detached);
    EXPECT_TRUE(co_await Eventually([&] { return !server.Addr().empty() || served; }));
  }
  asio::awaitable<Reply> Upgrade(const std::string& token) {
    auto c = co_await Client::Dial(server.Addr());
    co_return co_await c->Send(UpgradeRequest("/webapp?authToken=" + token));
  }
  // An admitted member whose message loop has published its queues.
  struct Member {
    std::shared_ptr<server::socket::SocketConn> conn;
    std::string id;
  };
  asio::awaitable<Member> Connect(const std::string& sub) {
    const std::size_t before = servlet->connections.Size();
    Reply rep = co_await Upgrade(MemberToken(sub));
    EXPECT_EQ(rep.status, 101);
    EXPECT_TRUE(co_await Eventually([&] { return servlet->connections.Size() == before + 1; }));
    std::string id;
    server::ServletCtxPtr ctx;
    for (const auto& c : servlet->getMemberConnections(sub)) {
      const auto sid = Attr<std::string>(*c.servletCtx, gateway::kSessionID);
      if (sid && !known.count(*sid)) {
        id = *sid;
        ctx = c.servletCtx;
      }
    }
    known.insert(id);
    EXPECT_TRUE(ctx);
    if (ctx) {
      const bool published = co_await Eventually([&] { return ctx->ContainsAttribute(gateway::kSession); });
      EXPECT_TRUE(published);
    }
    co_return Member{rep.conn, id};
  }
  asio::awaitable<void> Stop() { EXPECT_FALSE(co_await server.Shutdown(net::Clock::now() + 20s)); }

  std::set<std::string> known;
};

TEST(WebappServlet, RefusedTokensGet406AndTheServerGoesOn) {
  Gateway g;
  const std::vector<std::string> refused = {
      "",
      SignHMAC(R"({"alg":"HS256"})", R"({"sub":"m1"})", "k"),
      B64(R"({"alg":"none"})") + "." + B64(R"({"sub":"m1"})") + ".",
      Mint("RS256", {{"sub", "m1"}, {"exp", Now() - 60}}),
      Mint("RS256", {{"sub", "m1"}}, RSAKey()),
      Mint("RS256", {{"exp", Now() + 60}}),
      Mint("RS256", {{"sub", 42}}),
  };
  const std::string good = MemberToken("m1");
  RunLoop(g.ctx, [](Gateway& g, std::vector<std::string> refused, std::string good) -> asio::awaitable<void> {
    co_await g.Start();
    for (const auto& t : refused) {
      Reply rep = co_await g.Upgrade(t);
      EXPECT_EQ(rep.status, 406) << t;
      EXPECT_EQ(rep.res.body(), "Not Acceptable");
    }
    EXPECT_EQ(g.servlet->connections.Size(), 0u);
    Reply ok = co_await g.Upgrade(good);
    EXPECT_EQ(ok.status, 101);
    EXPECT_TRUE(co_await Eventually([&] { return g.servlet->connections.Size() == 1; }));
    EXPECT_FALSE(ok.conn->Close());
    EXPECT_TRUE(co_await Eventually([&] { return g.servlet->connections.Size() == 0; }));
    co_await g.Stop();
  }(g, refused, good));
  // Neither a token nor the query that carried it reaches the log.
  const std::string log = g.log.Text();
  EXPECT_EQ(log.find("authToken"), std::string::npos) << log;
  for (const auto& t : refused) {
    if (!t.empty()) {
      EXPECT_EQ(log.find(t), std::string::npos) << log;
    }
  }
  EXPECT_EQ(log.find(good), std::string::npos) << log;
}

// A member whose token expires in a second, beside one whose token lasts.
asio::awaitable<void> expiringBesideLasting(Gateway& g, bool closeAtExpiry, std::uint64_t closesBefore,
                                            std::string briefToken, std::string lastingToken) {
  co_await g.Start();
  Reply lasting = co_await g.Upgrade(lastingToken);
  EXPECT_EQ(lasting.status, 101);
  Reply brief = co_await g.Upgrade(briefToken);
  EXPECT_EQ(brief.status, 101);
  if (lasting.status != 101 || brief.status != 101) {
    co_await g.Stop();
    co_return;
  }
  EXPECT_TRUE(co_await Eventually([&] { return g.servlet->connections.Size() == 2; }));
  if (closeAtExpiry) {
    auto m = co_await brief.conn->ReadMessage();
    const auto* closed = m.err.As<server::socket::CloseError>();
    EXPECT_TRUE(closed) << m.err.Message();
    if (closed) {
      EXPECT_EQ(closed->Code, 1008);
      EXPECT_EQ(closed->Text, "token expired");
    }
    EXPECT_TRUE(co_await Eventually([&] { return g.servlet->connections.Size() == 1; }));
    EXPECT_EQ(g.servlet->getMemberConnections("m2").size(), 1u);
    EXPECT_EQ(metrics::Sum()[metrics::Counter::TokenExpiryCloses], closesBefore + 1);
  } else {
    // Past the token's second and then some: both still served.
    co_await server::socket::testing::Sleep(std::chrono::milliseconds(2500));
    EXPECT_EQ(g.servlet->connections.Size(), 2u);
    EXPECT_EQ(metrics::Sum()[metrics::Counter::TokenExpiryCloses], closesBefore);
  }
  EXPECT_FALSE(brief.conn->Close());
  EXPECT_FALSE(lasting.conn->Close());
  co_await g.Stop();
}

// With the policy, a session ends when its token does: a close frame 1008
// "token expired", counted; a session whose token lives on is not touched,
// and without the policy an expiring token's session stays. The servlet's
// wall clock stands still a second before the brief token's "exp", so that
// the upgrade is admitted however long it takes, and the close comes a
// second after the session starts.
TEST(WebappServlet, SessionsEndWithTheirToken) {
  for (const bool closeAtExpiry : {true, false}) {
    SCOPED_TRACE(closeAtExpiry);
    Gateway g;
    g.servlet->Policy.CloseAtExpiry = closeAtExpiry;
    const std::int64_t now = Now();
    g.servlet->Policy.Now = [now] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
    RunLoop(g.ctx, expiringBesideLasting(g, closeAtExpiry, metrics::Sum()[metrics::Counter::TokenExpiryCloses],
                                         Mint("RS256", {{"sub", "m1"}, {"exp", now + 1}}), MemberToken("m2")));
  }
}

TEST(WebappServlet, TheRegistryFollowsTheConnections) {
  Gateway g;
  RunLoop(g.ctx, [](Gateway& g) -> asio::awaitable<void> {
    co_await g.Start();
    auto c1 = co_await g.Connect("m1");
    auto c2 = co_await g.Connect("m1");
    auto c3 = co_await g.Connect("m2");
    EXPECT_NE(c1.id, c2.id);
    const auto m1 = g.servlet->getMemberConnections("m1");
    std::set<std::string> ids;
    for (const auto& c : m1) {
      EXPECT_EQ(c.targetID, "m1");
      EXPECT_EQ(Attr<gateway::ClientType>(*c.servletCtx, gateway::kSessionClientType), gateway::ClientType::MEMBER);
      ids.insert(Attr<std::string>(*c.servletCtx, gateway::kSessionID).value_or(""));
    }
    EXPECT_EQ(ids, (std::set<std::string>{c1.id, c2.id}));
    EXPECT_EQ(g.servlet->getMemberConnections("m2").size(), 1u);
    EXPECT_TRUE(g.servlet->getMemberConnections("M1").empty());
    EXPECT_TRUE(g.servlet->getMemberConnections("nobody").empty());

    EXPECT_FALSE(c1.conn->Close());
    EXPECT_TRUE(co_await Eventually([&] { return !g.servlet->connections.SessionOf(c1.id); }));
    EXPECT_TRUE(g.servlet->connections.SessionOf(c2.id));
    EXPECT_EQ(g.servlet->getMemberConnections("m1").size(), 1u);
    EXPECT_FALSE(c2.conn->Close());
    EXPECT_FALSE(c3.conn->Close());
    EXPECT_TRUE(co_await Eventually([&] { return g.servlet->connections.Size() == 0; }));
    co_await g.Stop();
  }(g));
}

// One session per member, put together from the seams a cap needs: the
// handshake reserves the member's place or refuses with 429 and a reason,
// and OnConnect turns the place into the registration.
class OneSessionPerMember : public WebappServlets {
 public:
  using WebappServlets::WebappServlets;
  Result<std::optional<web::ResponseHeader>> Handshake(server::ServletCtxPtr ctx, web::RequestCtx& r) override {
    auto admitted = WebappServlets::Handshake(ctx, r);
    if (!admitted) return admitted;
    auto place = connections.Reserve(*Attr<std::string>(*ctx, gateway::kSessionTargetID), 1);
    if (!place) return web::Refuse(429, "one session per member");
    ctx->SetAttribute(kSessionReservation, std::make_shared<sessionRegistry::Reservation>(std::move(place)));
    return admitted;
  }
};

// Upgrades of one member that arrive together pass a cap of one once: the
// place is taken at the handshake, not counted at the registration. A
// place whose upgrade fails after the handshake, or whose session ends, is
// free again.
TEST(WebappServlet, AHandshakeReservationHoldsACapAgainstUpgradesAtOnce) {
  Gateway g(0, NewServlet<OneSessionPerMember>());
  RunLoop(g.ctx, [](Gateway& g) -> asio::awaitable<void> {
    co_await g.Start();
    const auto ex = co_await asio::this_coro::executor;
    constexpr int kAtOnce = 6;
    auto replies = std::make_shared<std::vector<Reply>>();
    for (int i = 0; i < kAtOnce; ++i) {
      asio::co_spawn(
          ex, [](Gateway& g, std::shared_ptr<std::vector<Reply>> out) -> asio::awaitable<void> {
            out->push_back(co_await g.Upgrade(MemberToken("m1")));
          }(g, replies),
          asio::detached);
    }
    EXPECT_TRUE(co_await Eventually([&] { return replies->size() == kAtOnce; }));
    std::shared_ptr<server::socket::SocketConn> admitted;
    int refused = 0;
    for (auto& rep : *replies) {
      if (rep.status == 101) {
        EXPECT_FALSE(admitted) << "two sessions of m1 passed a cap of one";
        admitted = rep.conn;
      } else {
        EXPECT_EQ(rep.status, 429);
        EXPECT_EQ(rep.res.body(), "one session per member");
        ++refused;
      }
    }
    EXPECT_EQ(refused, kAtOnce - 1);
    EXPECT_TRUE(co_await Eventually([&] { return g.servlet->connections.SessionCount("m1") == 1; }));
    // Its place became the registration: one place, not two.
    EXPECT_TRUE(g.servlet->connections.Reserve("m1", 2));
    Reply other = co_await g.Upgrade(MemberToken("m2"));  // another member's place is its own
    EXPECT_EQ(other.status, 101);

    // The session ends: its place is free.
    if (admitted) (void)admitted->Close();  // cleanup: it may be gone already
    EXPECT_TRUE(co_await Eventually([&] { return g.servlet->connections.SessionCount("m1") == 0; }));
    // An upgrade the handshake admits but the upgrade refuses (no key): its
    // place goes back with its context.
    auto c = co_await Client::Dial(g.server.Addr());
    Reply noKey = co_await c->Send("GET /webapp?authToken=" + MemberToken("m1") +
                                   " HTTP/1.1\r\nHost: test\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                                   "Sec-WebSocket-Version: 13\r\n\r\n");
    EXPECT_EQ(noKey.status, 500);
    // The request's context is gone before its answer is sent.
    Reply again = co_await g.Upgrade(MemberToken("m1"));
    EXPECT_EQ(again.status, 101);
    if (again.conn) (void)again.conn->Close();  // cleanup: it may be gone already
    if (other.conn) (void)other.conn->Close();  // cleanup: it may be gone already
    co_await g.Stop();
  }(g));
}

subscribe::Message Push(subscribe::TargetType type, std::vector<std::string> targets, std::string payload) {
  subscribe::Message m;
  m.TargetType = type;
  m.Targets = std::move(targets);
  m.Message = std::move(payload);
  return m;
}

// Hands `m` over as a batch of one, as a source hands over a lone push.
asio::awaitable<void> Send(subscribe::MessageChan& queue, subscribe::Message m) {
  subscribe::Messages one;
  one.push_back(std::move(m));
  co_await queue.async_send(error_code{}, std::move(one), asio::use_awaitable);
}

// The next message a member receives.
asio::awaitable<std::string> Next(server::socket::SocketConn& c) {
  auto m = co_await c.ReadMessage();
  EXPECT_FALSE(m.err) << m.err.Message();
  EXPECT_EQ(m.messageType, server::socket::TextMessage);
  co_return m.data;
}

// The dispatch rules over real member connections. What a message must not
// deliver is shown by the message that follows it: a session's next
// message is the later one.
void checkTheRules(std::int64_t maxQueuedBytes) {
  Gateway g(maxQueuedBytes);
  bool ended = false;
  RunLoop(g.ctx, [](Gateway& g, bool& ended) -> asio::awaitable<void> {
    using enum subscribe::TargetType;
    co_await g.Start();
    const auto m1a = co_await g.Connect("m1");
    const auto m1b = co_await g.Connect("m1");
    const auto m2 = co_await g.Connect("m2");
    auto &a1 = *m1a.conn, &a2 = *m1b.conn, &b = *m2.conn;
    const std::string idA1 = m1a.id, idA2 = m1b.id, idB = m2.id;
    auto queue = std::make_shared<subscribe::MessageChan>(g.ctx, 0);
    asio::co_spawn(g.ctx, g.servlet->dispatchLoop(nullptr, queue), [&ended](std::exception_ptr) { ended = true; });

    // By session: a target without a session here is passed over.
    {
      subscribe::Message m = Push(MEMBER_SESSION, {"gone", idB}, "b after gone");
      co_await Send(*queue, std::move(m));
    }
    {
      subscribe::Message m = Push(MEMBER_SESSION, {idB, "gone-too"}, "b first");
      co_await Send(*queue, std::move(m));
    }
    EXPECT_EQ(co_await Next(b), "b after gone");
    EXPECT_EQ(co_await Next(b), "b first");

    // By member: every session gets the same bytes.
    const std::string bytes = "{\"n\":1,\"t\":\"\xc3\xa9\"}";
    {
      subscribe::Message m = Push(MEMBER, {"m1"}, bytes);
      co_await Send(*queue, std::move(m));
    }
    EXPECT_EQ(co_await Next(a1), bytes);
    EXPECT_EQ(co_await Next(a2), bytes);

    // A member without sessions here is passed over, silently.
    {
      subscribe::Message m = Push(MEMBER, {"nobody", "m2"}, "m2 after nobody");
      co_await Send(*queue, std::move(m));
    }
    {
      subscribe::Message m = Push(MEMBER, {"m2", "nobody"}, "m2 first");
      co_await Send(*queue, std::move(m));
    }
    EXPECT_EQ(co_await Next(b), "m2 after nobody");
    EXPECT_EQ(co_await Next(b), "m2 first");

    // Dropped with a warning; no targets: nothing at all; an empty payload
    // is an empty text message.
    {
      subscribe::Message m = Push(PROBE, {idB}, "probe");
      co_await Send(*queue, std::move(m));
    }
    {
      subscribe::Message m = Push(MEMBER_SESSION, {}, "nobody");
      co_await Send(*queue, std::move(m));
    }
    {
      subscribe::Message m = Push(MEMBER_SESSION, {idB}, "");
      co_await Send(*queue, std::move(m));
    }
    EXPECT_EQ(co_await Next(b), "");

    // Several sessions by id, in order, across the two worker loops.
    {
      subscribe::Message m = Push(MEMBER_SESSION, {idA2, idB, idA1}, "each");
      co_await Send(*queue, std::move(m));
    }
    EXPECT_EQ(co_await Next(a1), "each");
    EXPECT_EQ(co_await Next(a2), "each");
    EXPECT_EQ(co_await Next(b), "each");

    queue->close();
    EXPECT_TRUE(co_await Eventually([&] { return ended; }));
    EXPECT_FALSE(a1.Close());
    EXPECT_FALSE(a2.Close());
    EXPECT_FALSE(b.Close());
    co_await g.Stop();
  }(g, ended));
  const std::string log = g.log.Text();
  EXPECT_NE(log.find("debug Client[gone] is not exist\n"), std::string::npos) << log;
  EXPECT_NE(log.find("debug Client[gone-too] is not exist\n"), std::string::npos) << log;
  EXPECT_NE(log.find("warning Subscriber: TargetType PROBE is not served by this gateway\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Unknown TargetType"), std::string::npos) << log;
  // One entry per missing session, none for members or an empty list.
  std::size_t entries = 0;
  for (auto pos = log.find("is not exist"); pos != std::string::npos; pos = log.find("is not exist", pos + 1)) ++entries;
  EXPECT_EQ(entries, 2u) << log;
}

// Sessions that wait for each hand-over and sessions with a bounded queue,
// whose pushes go to their loops in batches, follow the same rules.
TEST(WebappDispatch, TheRulesOverRealConnections) {
  for (const std::int64_t bound : {std::int64_t{0}, std::int64_t{1} << 20}) {
    SCOPED_TRACE(bound);
    checkTheRules(bound);
  }
}

// Redis hands every push to every gateway: each serves, in order, the
// targets it holds and passes over the others, wherever they stand in the
// list, with a drop counted for each. A target listed twice is served twice.
// Sessions "a1" and "a2" of member "ma" are on gateway A, "b" of "mb" on B;
// "gone" and "nobody" are nowhere.
void checkEveryTargetIsServed(std::int64_t maxQueuedBytes) {
  using enum subscribe::TargetType;
  struct Case {
    subscribe::TargetType type;
    std::vector<std::string> targets;
  };
  const std::vector<Case> cases = {
      {MEMBER_SESSION, {"gone", "a1"}},
      {MEMBER_SESSION, {"a1", "gone"}},
      {MEMBER_SESSION, {"a1", "gone", "b"}},
      {MEMBER_SESSION, {"b", "a2", "a1"}},
      {MEMBER_SESSION, {"a2", "a2"}},
      {MEMBER, {"nobody", "ma"}},
      {MEMBER, {"ma", "nobody", "mb"}},
      {MEMBER, {"mb", "ma"}},
      {MEMBER, {"mb", "mb"}},
  };
  const std::map<std::string, std::string> memberOf = {{"a1", "ma"}, {"a2", "ma"}, {"b", "mb"}};
  const std::map<std::string, char> gatewayOf = {{"a1", 'A'}, {"a2", 'A'}, {"b", 'B'}, {"ma", 'A'}, {"mb", 'B'}};
  std::map<std::string, std::vector<std::string>> want;
  std::uint64_t wantDropped = 0, wantEntries = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    for (const auto& t : cases[i].targets) {
      for (const auto& [session, member] : memberOf) {
        if ((cases[i].type == MEMBER_SESSION ? session : member) == t) want[session].push_back("case " + std::to_string(i));
      }
      // Missing on both gateways, or on the one that does not hold it.
      const std::uint64_t misses = gatewayOf.count(t) ? 1 : 2;
      wantDropped += misses;
      if (cases[i].type == MEMBER_SESSION) wantEntries += misses;
    }
  }
  wantDropped += 3;  // "last": the two sessions of A on B, "b" on A
  wantEntries += 3;

  Gateway ga(maxQueuedBytes), gb(maxQueuedBytes);
  const std::uint64_t droppedBefore = gateway::metrics::Sum()[gateway::metrics::Counter::PushDroppedNoSession];
  RunLoop(ga.ctx, [](Gateway& ga, Gateway& gb, const std::vector<Case>& cases,
                     std::map<std::string, std::vector<std::string>> want) -> asio::awaitable<void> {
    co_await ga.Start();
    co_await gb.Start();
    std::map<std::string, Gateway::Member> sessions;
    sessions["a1"] = co_await ga.Connect("ma");
    sessions["a2"] = co_await ga.Connect("ma");
    sessions["b"] = co_await gb.Connect("mb");
    const auto home = co_await asio::this_coro::executor;
    auto qa = std::make_shared<subscribe::MessageChan>(home, 0);
    auto qb = std::make_shared<subscribe::MessageChan>(home, 0);
    int ended = 0;
    const auto count = [&ended](std::exception_ptr) { ++ended; };
    asio::co_spawn(home, ga.servlet->dispatchLoop(nullptr, qa), count);
    asio::co_spawn(home, gb.servlet->dispatchLoop(nullptr, qb), count);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::vector<std::string> targets;
      for (const auto& t : cases[i].targets) targets.push_back(sessions.count(t) ? sessions[t].id : t);
      subscribe::Message m = Push(cases[i].type, targets, "case " + std::to_string(i));
      co_await Send(*qa, m);
      co_await Send(*qb, std::move(m));
    }
    for (auto& [name, member] : sessions) {
      std::vector<std::string> got;
      while (got.size() < want[name].size()) got.push_back(co_await Next(*member.conn));
      EXPECT_EQ(got, want[name]) << name;
    }
    // Nothing more came: the next message on each is the last one.
    subscribe::Message last = Push(MEMBER_SESSION, {sessions["a1"].id, sessions["a2"].id, sessions["b"].id}, "last");
    co_await Send(*qa, last);
    co_await Send(*qb, std::move(last));
    for (auto& [name, member] : sessions) EXPECT_EQ(co_await Next(*member.conn), "last") << name;
    qa->close();
    qb->close();
    EXPECT_TRUE(co_await Eventually([&] { return ended == 2; }));
    for (auto& [name, member] : sessions) (void)member.conn->Close();  // cleanup: it may be gone already
    co_await ga.Stop();
    co_await gb.Stop();
  }(ga, gb, cases, want));
  EXPECT_EQ(gateway::metrics::Sum()[gateway::metrics::Counter::PushDroppedNoSession] - droppedBefore, wantDropped);
  const std::string log = gb.log.Text();  // the capture made last takes both gateways' entries
  std::size_t entries = 0;
  for (auto pos = log.find("is not exist"); pos != std::string::npos; pos = log.find("is not exist", pos + 1)) ++entries;
  EXPECT_EQ(entries, wantEntries) << log;
}

TEST(WebappDispatch, EveryTargetHeldHereIsServed) {
  for (const std::int64_t bound : {std::int64_t{0}, std::int64_t{1} << 20}) {
    SCOPED_TRACE(bound);
    checkEveryTargetIsServed(bound);
  }
}

// Every third message to session `idB` alone, the others to member m1,
// handed over in batches of several sizes, as a source reads them.
asio::awaitable<void> publishBurst(std::shared_ptr<subscribe::MessageChan> queue, std::string idB, int n) {
  constexpr std::array<int, 4> kSizes{1, 3, 64, 500};
  subscribe::Messages batch;
  for (int i = 0, b = 0; i < n; ++i) {
    batch.push_back(i % 3 == 2 ? Push(subscribe::TargetType::MEMBER_SESSION, {idB}, "b " + std::to_string(i))
                               : Push(subscribe::TargetType::MEMBER, {"m1"}, "all " + std::to_string(i)));
    if (static_cast<int>(batch.size()) == kSizes[b % kSizes.size()] || i + 1 == n) {
      co_await queue->async_send(error_code{}, std::move(batch), asio::use_awaitable);
      batch.clear();
      ++b;
    }
  }
}

// A burst larger than one batch, by member and by session, interleaved,
// handed over in batches of several sizes:
// each session gets every push once, in the order published, whether the
// dispatcher waits for the sessions or hands them a bounded queue.
void checkBurst(std::int64_t maxQueuedBytes) {
  Gateway g(maxQueuedBytes);
  RunLoop(g.ctx, [](Gateway& g) -> asio::awaitable<void> {
    co_await g.Start();
    const auto a = co_await g.Connect("m1");
    const auto b = co_await g.Connect("m1");
    auto queue = std::make_shared<subscribe::MessageChan>(g.ctx, 0);
    asio::co_spawn(g.ctx, g.servlet->dispatchLoop(nullptr, queue), asio::detached);
    constexpr int kMessages = 3000;
    std::vector<std::string> wantA, wantB;
    asio::co_spawn(g.ctx, publishBurst(queue, b.id, kMessages), asio::detached);
    for (int i = 0; i < kMessages; ++i) {
      if (i % 3 == 2) {
        wantB.push_back("b " + std::to_string(i));
      } else {
        wantA.push_back("all " + std::to_string(i));
        wantB.push_back("all " + std::to_string(i));
      }
    }
    std::vector<std::string> gotA, gotB;
    while (gotA.size() < wantA.size()) gotA.push_back(co_await Next(*a.conn));
    while (gotB.size() < wantB.size()) gotB.push_back(co_await Next(*b.conn));
    EXPECT_TRUE(gotA == wantA);
    EXPECT_TRUE(gotB == wantB);
    queue->close();
    EXPECT_FALSE(a.conn->Close());
    EXPECT_FALSE(b.conn->Close());
    co_await g.Stop();
  }(g));
}

TEST(WebappDispatch, BurstsArriveWholeAndInOrder) {
  for (const std::int64_t bound : {std::int64_t{0}, std::int64_t{64} << 20}) {
    SCOPED_TRACE(bound);
    checkBurst(bound);
  }
}

// Sessions on loops of their own, as the worker loops are.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    io.stop();
    thread.join();
  }
};

// Runs `f` on the loop's thread and waits for it.
template <class F>
void onLoop(Loop& loop, F f) {
  std::promise<void> done;
  asio::post(loop.io, [&] {
    f();
    done.set_value();
  });
  done.get_future().get();
}

// What a session's client received.
struct Taken {
  std::mutex mu;
  std::vector<std::string> messages;
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return messages;
  }
};

// A session over loopback on its own loop, without a read side, and the
// client at the other end.
struct TestSession {
  Loop& loop;
  std::shared_ptr<server::socket::Session> session;
  std::shared_ptr<server::socket::SocketConn> client;
  server::ServletCtxPtr ctx = server::NewServletCtx(server::NewServerCtx());
  std::shared_ptr<Taken> taken = std::make_shared<Taken>();

  explicit TestSession(Loop& l) : loop(l) {
    std::promise<server::socket::testing::ConnPair> made;
    asio::co_spawn(loop.io, server::socket::testing::WebSocketPair(),
                   [&](std::exception_ptr, server::socket::testing::ConnPair p) { made.set_value(std::move(p)); });
    auto pair = made.get_future().get();
    session = std::make_shared<server::socket::Session>(pair.server,
                                                        std::make_shared<server::socket::testing::Settings>());
    client = pair.client;
    ctx->SetAttribute(gateway::kSession, session);
  }
  ~TestSession() {
    // The sockets belong to the loop's thread.
    onLoop(loop, [this] {
      EXPECT_FALSE(client->Close());
      EXPECT_FALSE(session->Connection().Close());
      session.reset();
      client.reset();
    });
  }
  void Register(WebappServlets& s, const std::string& id, const std::string& member) {
    s.connections.Store(id, connection{member, ctx, session});
  }
  // Records each message the client receives until the connection ends.
  void Record() {
    asio::co_spawn(
        loop.io,
        [](std::shared_ptr<server::socket::SocketConn> c, std::shared_ptr<Taken> taken) -> asio::awaitable<void> {
          for (;;) {
            auto m = co_await c->ReadMessage();
            if (m.err) co_return;
            std::lock_guard lk(taken->mu);
            taken->messages.push_back(m.data);
          }
        }(client, taken),
        asio::detached);
  }
};

// A session whose write side has ended is passed over, whether it ended
// before the message came or while the message waited for it; a session
// that has not published itself is skipped. Sessions are not thread-safe:
// run under ThreadSanitizer, this also shows that the dispatcher touches
// them only from their own loop.
TEST(WebappDispatch, SessionsWhoseWriteSideEndedAreAbandoned) {
  LogCapture log;
  Loop la, lb;
  auto s = NewServlet();
  TestSession ended(la), stalled(la), live(lb);
  ended.Register(*s, "ended", "m");
  stalled.Register(*s, "stalled", "m");
  live.Register(*s, "live", "m");
  s->connections.Store("unpublished", connection{"m", server::NewServletCtx(server::NewServerCtx())});
  onLoop(lb, [&] { live.Record(); });
  onLoop(la, [&] {
    ended.session->Close(server::socket::CloseNoStatusReceived, "");
    // A write the client never reads keeps the stalled session's write
    // side busy: what comes next waits in line.
    asio::co_spawn(la.io, stalled.session->Write(std::string(32 << 20, 'x')), asio::detached);
  });

  asio::io_context ctx;
  RunLoop(ctx, [](std::shared_ptr<WebappServlets> s, TestSession& stalled, TestSession& live) -> asio::awaitable<void> {
    using enum subscribe::TargetType;
    auto home = co_await asio::this_coro::executor;
    auto queue = std::make_shared<subscribe::MessageChan>(home, 0);
    asio::co_spawn(home, s->dispatchLoop(nullptr, queue), asio::detached);
    subscribe::Message one = Push(MEMBER_SESSION, {"ended", "unpublished", "live"}, "one");
    co_await Send(*queue, std::move(one));
    EXPECT_TRUE(co_await Eventually([&] { return live.taken->Get().size() == 1; }));

    // "stalled" takes nothing until its write side ends. "live" is on
    // another loop and has its copy meanwhile, but the next message waits
    // until every hand-over of this one has ended.
    subscribe::Message two = Push(MEMBER_SESSION, {"stalled", "live"}, "two");
    co_await Send(*queue, std::move(two));
    EXPECT_TRUE(co_await Eventually([&] { return live.taken->Get().size() == 2; }));
    auto sentThree = std::make_shared<bool>(false);
    asio::co_spawn(
        home,
        [](std::shared_ptr<subscribe::MessageChan> queue, std::shared_ptr<bool> sent) -> asio::awaitable<void> {
          subscribe::Message three = Push(subscribe::TargetType::MEMBER_SESSION, {"live"}, "three");
          co_await Send(*queue, std::move(three));
          *sent = true;
        }(queue, sentThree),
        asio::detached);
    co_await server::socket::testing::Sleep(50ms);
    EXPECT_FALSE(*sentThree);
    EXPECT_EQ(live.taken->Get().size(), 2u);
    asio::post(stalled.loop.io, [st = stalled.session] { st->Close(server::socket::CloseNoStatusReceived, ""); });
    EXPECT_TRUE(co_await Eventually([&] { return live.taken->Get().size() == 3; }));
    EXPECT_TRUE(*sentThree);
    queue->close();
  }(s, stalled, live));
  EXPECT_EQ(live.taken->Get(), (std::vector<std::string>{"one", "two", "three"}));
  // Passed over without a word: the sessions exist.
  EXPECT_EQ(log.Text().find("is not exist"), std::string::npos) << log.Text();
}

// The source made for the push subscriber, kept in `made` for the test.
asio::awaitable<std::shared_ptr<subscribe::Source>> fakeOn(std::shared_ptr<subscribe::testing::FakeSource>& made,
                                                            asio::any_io_executor ex) {
  made = std::make_shared<subscribe::testing::FakeSource>(std::move(ex));
  co_return made;
}

// The push path with no Redis behind it: the servlet's start subscribes
// its channel on the push subscriber's source, each payload is decoded
// once on the way (one that is no push message is logged and skipped) and
// reaches the member it addresses; the servlet's stop leaves the channel.
TEST(WebappDispatch, PushesFromAnySource) {
  auto push = std::make_shared<app::push::PushSubscriber>();
  Gateway g(0, push);
  std::shared_ptr<subscribe::testing::FakeSource> source;
  RunLoop(g.ctx, [](Gateway& g, app::push::PushSubscriber& push,
                    std::shared_ptr<subscribe::testing::FakeSource>& source) -> asio::awaitable<void> {
    app::push::PushSubscriber::OpenSource open = [&source](asio::any_io_executor ex) { return fakeOn(source, std::move(ex)); };
    EXPECT_FALSE(co_await push.Start(std::move(open)));
    co_await g.Start();
    const auto m1 = co_await g.Connect("m1");
    EXPECT_FALSE(co_await g.servlet->OnStart(nullptr));
    EXPECT_EQ(source->GetStatus().channels, 1u);
    EXPECT_TRUE(co_await source->Publish(std::string(kWebappPath), "not json"));
    EXPECT_TRUE(co_await source->Publish(std::string(kWebappPath),
                                         R"({"targetType":"MEMBER","targets":["m1"],"Message":"aGk="})"));
    EXPECT_EQ(co_await Next(*m1.conn), "hi");
    EXPECT_NE(g.log.Text().find(R"(error Subscriber: Cannot unmarshal data["not json"] of Channel[/webapp] )"),
              std::string::npos)
        << g.log.Text();

    co_await g.servlet->OnStop(nullptr);
    EXPECT_EQ(source->GetStatus().channels, 0u);
    EXPECT_FALSE(co_await source->Publish(std::string(kWebappPath), "null"));
    source.reset();  // the source goes with the subscriber's loop
    co_await push.Stop();
    co_await g.Stop();
  }(g, *push, source));
}

}  // namespace
}  // namespace qf::app::servlet
