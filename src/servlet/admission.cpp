#include "servlet/admission.hpp"

#include <openssl/rand.h>

#include <array>

#include <boost/json/value.hpp>

#include "gateway/const.hpp"
#include "lib/asio/loop-clock.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/server/socket/frame.hpp"
#include "lib/util/encoding/hex.hpp"
#include "lib/util/jwt/keyset.hpp"
#include "servlet/webapp-servlet.hpp"

namespace qf::app::servlet {

const Error ErrNoMemberID = Error::New("Token has no member id: \"sub\" is missing or not a string");

namespace jwt = util::jwt;
namespace metrics = gateway::metrics;

namespace {

const Error errNoRandom = Error::New("session id: no random bytes");
const Error errNoKeys = Error::New("no verification keys");

// When the session's token expires (its "exp" plus the leeway); stored only
// for sessions that are closed then.
const util::context::Key kTokenExpiry{util::context::ContextKey{"TokenExpiry"}};  // system_clock::time_point

// The first "authToken" argument of the query, decoded; empty when absent.
std::string authToken(const server::socket::web::RequestCtx& r) {
  const auto query = r.Query();
  const auto it = query.find("authToken");
  return it == query.end() ? std::string() : std::string((*it).value);
}

Result<jwt::Keys> verifyKeys(const jwt::KeySet* keys, std::string_view alg, std::optional<std::string_view> kid) {
  if (alg != "RS256" && alg != "RS384" && alg != "RS512") return Errorf("Unexpected signing method: {}", alg);
  if (keys == nullptr) return errNoKeys;
  return keys->For(alg, kid);
}

// The member id: a non-empty string "sub".
Result<std::string> memberID(const jwt::Token& token) {
  const auto* sub = token.Claims.if_contains("sub");
  if (sub == nullptr || !sub->is_string() || sub->get_string().empty()) return ErrNoMemberID;
  return std::string(sub->get_string());
}

// The refusal counter of a token's error: why it was refused.
metrics::Counter refusalCounter(const Error& err) {
  using metrics::Counter;
  if (err == jwt::ErrSignatureInvalid || err == jwt::ErrKeyInvalid) return Counter::TokenRefusedSignature;
  if (err == jwt::ErrTokenExpired) return Counter::TokenRefusedExpired;
  if (err == jwt::ErrTokenNotValidYet || err == jwt::ErrTokenUsedBeforeIssued) return Counter::TokenRefusedNotYetValid;
  if (err == jwt::ErrUnknownKid) return Counter::TokenRefusedUnknownKid;
  for (const Error* claims : {&jwt::ErrTokenClaims, &jwt::ErrClaimsRepeatKey, &jwt::ErrClaimExpNotNumber,
                              &jwt::ErrClaimNbfNotNumber, &jwt::ErrClaimIatNotNumber, &jwt::ErrTokenNoExp,
                              &jwt::ErrTokenIssuer, &jwt::ErrTokenAudience, &ErrNoMemberID}) {
    if (err == *claims) return Counter::TokenRefusedClaims;
  }
  return Counter::TokenRefusedMalformed;
}

Error refused(const Error& err) {
  metrics::Add(refusalCounter(err));
  return err;
}

}  // namespace

Result<std::string> newSessionID() {
  std::array<unsigned char, 16> b{};
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return errNoRandom;
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    util::encoding::AppendHexByte(out, b[i]);
  }
  return out;
}

Result<std::optional<server::socket::web::ResponseHeader>> WebappServlets::Handshake(
    server::ServletCtxPtr servletCtx, server::socket::web::RequestCtx& r) {
  // The set in use when the upgrade began, for the whole of its check.
  const KeyRing::KeySetPtr keys = VerifyKeys ? VerifyKeys->Current() : nullptr;
  auto token = jwt::Parse(
      authToken(r),
      [&keys](std::string_view alg, std::optional<std::string_view> kid) { return verifyKeys(keys.get(), alg, kid); },
      Policy.Rules, Policy.Now());
  if (!token) return refused(token.error());
  auto sub = memberID(*token);
  if (!sub) return refused(sub.error());
  if (MaxSessionsPerMember > 0) {
    auto place = connections.Reserve(*sub, MaxSessionsPerMember);
    // Counted with the upgrade answers, by its status.
    if (!place) return server::socket::web::Refuse(429, std::string(kTooManySessions));
    servletCtx->SetAttribute(kSessionReservation, std::make_shared<sessionRegistry::Reservation>(std::move(place)));
  }
  auto sessionID = newSessionID();
  if (!sessionID) return sessionID.error();
  servletCtx->SetAttribute(gateway::kSessionID, std::move(*sessionID));
  servletCtx->SetAttribute(gateway::kSessionClientType, gateway::ClientType::MEMBER);
  servletCtx->SetAttribute(gateway::kSessionTargetID, std::move(*sub));
  if (Policy.CloseAtExpiry) {
    if (const auto expiry = jwt::ExpiresAt(*token, Policy.Rules.Leeway)) servletCtx->SetAttribute(kTokenExpiry, *expiry);
  }
  return std::optional<server::socket::web::ResponseHeader>();
}

namespace {

// A session's place on its loop's clock, due when its token expires. It
// lives in the frame of the session's message loop, which holds the session.
struct expiryWatch {
  explicit expiryWatch(server::socket::Session& s) : session(s) {}
  server::socket::Session& session;
  LoopClock::Entry entry{&expiryWatch::fire, this};

  static void fire(void* self) {
    auto& s = static_cast<expiryWatch*>(self)->session;
    if (s.Close(server::socket::ClosePolicyViolation, "token expired")) metrics::Add(metrics::Counter::TokenExpiryCloses);
  }
};

// The steady clock's time for a wall-clock time, the wall clock reading
// `now`; a time too far ahead to be reached is none.
std::optional<LoopClock::Clock::time_point> steadyAt(std::chrono::system_clock::time_point at,
                                                     std::chrono::system_clock::time_point now) {
  const auto left = at - now;
  if (left > std::chrono::hours(24 * 365 * 100)) return std::nullopt;
  return LoopClock::Clock::now() + std::chrono::duration_cast<LoopClock::Clock::duration>(left);
}

}  // namespace

// Without the policy no session pays for a watch: the message loop is the
// RPC servlet's own, frame and all. The expiry is taken out of the context
// before the loop publishes the session there, so that the context's list
// of attributes stays within the room it has.
asio::awaitable<void> WebappServlets::Handle(server::ServletCtxPtr servletCtx,
                                             std::shared_ptr<server::socket::Session> session) {
  std::optional<std::chrono::system_clock::time_point> expiry;
  if (Policy.CloseAtExpiry) {
    expiry = util::context::AttributeAs<std::chrono::system_clock::time_point>(*servletCtx, kTokenExpiry);
    servletCtx->RemoveAttribute(kTokenExpiry);
  }
  if (!expiry) return RPCServlets::Handle(std::move(servletCtx), std::move(session));
  return handleUntilExpiry(std::move(servletCtx), std::move(session), *expiry);
}

asio::awaitable<void> WebappServlets::handleUntilExpiry(server::ServletCtxPtr servletCtx,
                                                        std::shared_ptr<server::socket::Session> session,
                                                        std::chrono::system_clock::time_point expiry) {
  expiryWatch watch(*session);
  if (const auto due = steadyAt(expiry, Policy.Now())) watch.entry.Set(session->get_executor(), *due);
  co_await RPCServlets::Handle(std::move(servletCtx), session);
}

}  // namespace qf::app::servlet
