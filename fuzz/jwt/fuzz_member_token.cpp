// The member token's checks against a fixed key, and key set documents.
// The first byte picks what the rest is:
//   0: a compact token as a member sends it (the signature will not hold,
//      so this reaches the header and the key choice);
//   1: a header and a claims text, split at the first NUL and signed here
//      with the fixed key, so that the claims, time and rule checks are
//      reached with a valid signature;
//   2: a JWKS document.
// The second byte sets the rules and the clock. What a verified token
// says must agree with the text it came from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "lib/util/encoding/base64.hpp"
#include "lib/util/encoding/json/members.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/jwt/jwt.hpp"
#include "lib/util/jwt/keyset.hpp"

namespace {

namespace jwt = qf::util::jwt;
namespace enc = qf::util::encoding;

struct fixture {
  jwt::Key priv;
  jwt::KeySet keys;
};

// One key for the whole run; small, so that signing each input stays cheap.
const fixture& fixed() {
  static const fixture f = [] {
    fixture out;
    out.priv = jwt::Key(EVP_RSA_gen(1024), EVP_PKEY_free);
    auto set = jwt::KeySet::Of({{out.priv, "k1", std::nullopt}, {out.priv, "k2", std::string("RS512")}});
    if (!out.priv || !set) std::abort();
    out.keys = std::move(*set);
    return out;
  }();
  return f;
}

std::string sign(std::string_view header, std::string_view claims) {
  const std::string input = enc::EncodeBase64URL(header) + "." + enc::EncodeBase64URL(claims);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_PKEY_CTX* pctx = nullptr;
  std::size_t n = 0;
  if (EVP_DigestSignInit(ctx.get(), &pctx, EVP_sha256(), nullptr, fixed().priv.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    std::abort();
  std::string sig(n, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &n,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1)
    std::abort();
  sig.resize(n);
  return input + "." + enc::EncodeBase64URL(sig);
}

jwt::Rules rules(std::uint8_t b) {
  jwt::Rules r;
  r.Leeway = std::chrono::seconds(b & 0x07);
  r.RequireExp = (b & 0x08) != 0;
  if (b & 0x10) r.Issuer = "iss";
  if (b & 0x20) r.Audience = "aud";
  return r;
}

// What a verified token must be: its claims the text's own members, none
// twice, and the rules it was checked under met.
void checkVerified(const jwt::Token& t, std::string_view claimsText, const jwt::Rules& r,
                   std::chrono::system_clock::time_point now) {
  // Compared as text: a number such as 0e4009000 reads as NaN, which is
  // equal to nothing, itself included.
  auto v = enc::json::Parse(claimsText);
  if (!v || !v->is_object() || boost::json::serialize(v->get_object()) != boost::json::serialize(t.Claims)) std::abort();
  if (enc::json::ObjectMembers(claimsText).size() != t.Claims.size()) std::abort();
  const auto exp = jwt::ExpiresAt(t, r.Leeway);
  if (r.RequireExp && !exp) std::abort();
  if (exp && *exp <= now - std::chrono::seconds(1)) std::abort();
  if (!r.Issuer.empty()) {
    const auto* iss = t.Claims.if_contains("iss");
    if (iss == nullptr || !iss->is_string() || iss->get_string() != r.Issuer) std::abort();
  }
  if (!r.Audience.empty() && !t.Claims.contains("aud")) std::abort();
  if (t.Alg != "RS256") std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  const jwt::Rules r = rules(data[1]);
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000 + (data[1] >> 6) * 1000));
  const auto keys = [](std::string_view alg, std::optional<std::string_view> kid) -> qf::Result<jwt::Keys> {
    if (alg != "RS256" && alg != "RS384" && alg != "RS512") return qf::Error::New("Unexpected signing method");
    return fixed().keys.For(alg, kid);
  };
  switch (data[0] % 3) {
    case 0: {
      auto t = jwt::Parse(in, keys, r, now);
      (void)t;
      break;
    }
    case 1: {
      const auto nul = in.find('\0');
      const std::string_view header = in.substr(0, nul);
      const std::string_view claims = nul == std::string_view::npos ? std::string_view() : in.substr(nul + 1);
      auto t = jwt::Parse(sign(header, claims), keys, r, now);
      if (t) checkVerified(*t, claims, r, now);
      break;
    }
    default: {
      auto set = jwt::ParseJWKS(in);
      if (set) {
        if (set->Entries().empty() || set->Entries().size() > jwt::kMaxKeys) std::abort();
        for (const auto& k : set->Entries()) {
          if (!k.key) std::abort();
          (void)set->For("RS256", k.kid);
        }
        (void)set->For("RS384", std::nullopt);
      }
      break;
    }
  }
  return 0;
}
