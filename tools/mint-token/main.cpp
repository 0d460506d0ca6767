// mint-token: signs a member token with the gateway's private key.
//
//   mint-token -key FILE -sub MEMBER [-alg RS256|RS384|RS512] [-ttl 1h]
//              [-nbf D] [-iat D] [-kid ID] [-iss ISSUER] [-aud AUDIENCE]
//              [-no-sub] [-sub-json JSON]
//
// Prints the compact token on standard output. Durations are offsets from
// now ("1h", "-5m", "90s"): "exp" is now + ttl (-ttl 0 leaves it out, a
// negative ttl gives an expired token); "nbf" and "iat", when given, are now
// + D. -kid puts a key id in the header, -iss and -aud those claims (a
// string each). -no-sub leaves "sub" out; -sub-json puts any JSON value there (a
// number, say), for tokens the gateway must refuse.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "config/config.hpp"
#include "lib/configuration/util.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/jwt/jwt.hpp"

namespace {

[[noreturn]] void usage(const std::string& why) {
  std::fprintf(stderr,
               "mint-token: %s\nusage: mint-token -key FILE -sub MEMBER [-alg RS256|RS384|RS512] [-ttl 1h] [-nbf D] "
               "[-iat D] [-kid ID] [-iss ISSUER] [-aud AUDIENCE] [-no-sub] [-sub-json JSON]\n",
               why.c_str());
  std::exit(2);
}

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "mint-token: %s\n", why.c_str());
  std::exit(1);
}

struct options {
  std::string key, sub, alg = "RS256", ttl = "1h", kid;
  std::optional<std::string> iss, aud;
  std::optional<std::string> nbf, iat, subJSON;
  bool noSub = false;
};

options parse(int argc, char** argv) {
  options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--", 0) == 0) a.erase(0, 1);
    std::optional<std::string> inlineValue;
    if (const auto eq = a.find('='); eq != std::string::npos) {
      inlineValue = a.substr(eq + 1);
      a.resize(eq);
    }
    if (a == "-h" || a == "-help") usage("signs a member token");
    if (a == "-no-sub") {
      o.noSub = true;
      continue;
    }
    const auto value = [&]() -> std::string {
      if (inlineValue) return *inlineValue;
      if (i + 1 >= argc) usage("flag needs an argument: " + a);
      return argv[++i];
    };
    if (a == "-key") o.key = value();
    else if (a == "-sub") o.sub = value();
    else if (a == "-alg") o.alg = value();
    else if (a == "-ttl") o.ttl = value();
    else if (a == "-nbf") o.nbf = value();
    else if (a == "-iat") o.iat = value();
    else if (a == "-sub-json") o.subJSON = value();
    else if (a == "-kid") o.kid = value();
    else if (a == "-iss") o.iss = value();
    else if (a == "-aud") o.aud = value();
    else usage("unknown argument " + a);
  }
  if (o.key.empty()) usage("-key is required");
  if (o.sub.empty() && !o.noSub && !o.subJSON) usage("-sub is required (or -no-sub / -sub-json)");
  return o;
}

// The duration text in whole seconds.
std::int64_t seconds(const std::string& text, const char* flag) {
  auto d = qf::configuration::ParseDuration(text);
  if (!d) fail(std::string(flag) + ": " + d.error().Message());
  return *d / 1000000000;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  auto pem = qf::configuration::ReadFile(o.key);
  if (!pem) fail(pem.error().Message());
  auto key = qf::app::config::ParseRSAPrivateKeyFromPEM(*pem);
  if (!key) fail(key.error().Message());

  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  boost::json::object claims;
  if (o.subJSON) {
    auto v = qf::util::encoding::json::Parse(*o.subJSON);
    if (!v) fail("-sub-json: " + v.error().Message());
    claims["sub"] = std::move(*v);
  } else if (!o.noSub) {
    claims["sub"] = o.sub;
  }
  if (const auto ttl = seconds(o.ttl, "-ttl"); ttl != 0) claims["exp"] = now + ttl;
  if (o.nbf) claims["nbf"] = now + seconds(*o.nbf, "-nbf");
  if (o.iat) claims["iat"] = now + seconds(*o.iat, "-iat");
  if (o.iss) claims["iss"] = *o.iss;
  if (o.aud) claims["aud"] = *o.aud;

  auto token = qf::util::jwt::Sign(o.alg, claims, *key, o.kid);
  if (!token) fail(token.error().Message());
  std::printf("%s\n", token->c_str());
  return 0;
}
