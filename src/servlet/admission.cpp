#include "servlet/admission.hpp"

#include <openssl/rand.h>

#include <array>

#include <boost/json/value.hpp>

#include "gateway/const.hpp"
#include "lib/util/encoding/hex.hpp"
#include "servlet/webapp-servlet.hpp"

namespace qf::app::servlet {

const Error ErrNoMemberID = Error::New("Token has no member id: \"sub\" is missing or not a string");

namespace {

const Error errNoRandom = Error::New("session id: no random bytes");

// The first "authToken" argument of the query, decoded; empty when absent.
std::string authToken(const server::socket::web::RequestCtx& r) {
  const auto query = r.Query();
  const auto it = query.find("authToken");
  return it == query.end() ? std::string() : std::string((*it).value);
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

Result<util::jwt::Key> WebappServlets::verifyKey(std::string_view alg) const {
  if (alg == "RS256" || alg == "RS384" || alg == "RS512") return VerifyKey;
  return Errorf("Unexpected signing method: {}", alg);
}

Result<std::optional<server::socket::web::ResponseHeader>> WebappServlets::Handshake(
    server::ServletCtxPtr servletCtx, server::socket::web::RequestCtx& r) {
  auto token = util::jwt::Parse(authToken(r), [this](std::string_view alg) { return verifyKey(alg); });
  if (!token) return token.error();
  const auto* sub = token->Claims.if_contains("sub");
  if (sub == nullptr || !sub->is_string()) return ErrNoMemberID;
  auto sessionID = newSessionID();
  if (!sessionID) return sessionID.error();
  servletCtx->SetAttribute(gateway::kSessionID, std::move(*sessionID));
  servletCtx->SetAttribute(gateway::kSessionClientType, gateway::ClientType::MEMBER);
  servletCtx->SetAttribute(gateway::kSessionTargetID, std::string(sub->get_string().data(), sub->get_string().size()));
  return std::optional<server::socket::web::ResponseHeader>();
}

}  // namespace qf::app::servlet
