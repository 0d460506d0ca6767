/*
 * Builds the texts sent to the gateway and to Redis from fmt templates and takes the replies apart
 * again. Strings reach a template through JSON quoting or Base64, so quotes or raw bytes in them
 * can't break the JSON around them. An answer is parsed whole and then checked field by field, the
 * first mismatch becoming the error. FormatStamp and ParseStamp mirror each other and must change
 * together.
 */
#include "bench/gateway-load/messages.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <charconv>

namespace qf::bench::gateway_load {

namespace json = boost::json;

namespace {

std::string quoted(std::string_view s) { return json::serialize(json::value(json::string_view(s.data(), s.size()))); }

// Sizes the output at four characters per started group of three bytes: 4 bytes give 4 * ((4 + 2)
// / 3) = 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator
// and so needs no extra room.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace

std::string FormatRequest(std::string_view method, std::string_view param, std::int64_t id) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":{},"params":[{}],"id":{}}})", quoted(method), quoted(param), id);
}

Result<std::string> CheckEchoAnswer(std::string_view answer, std::int64_t id, std::string_view param) {
  boost::system::error_code ec;
  json::value v = json::parse(json::string_view(answer.data(), answer.size()), ec);
  if (ec) return Errorf("answer is not JSON ({}): {}", ec.message(), answer.substr(0, 200));
  const json::object* o = v.if_object();
  if (!o) return Errorf("answer is not an object: {}", answer.substr(0, 200));
  const json::value* got = o->if_contains("id");
  // The id must be a JSON integer: "7" or 7.0 fails for 7. It is compared before the other fields,
  // so the later errors can name the request they belong to.
  if (!got || !got->is_int64() || got->as_int64() != id)
    return Errorf("answer for id {} carries id {}", id, got ? json::serialize(*got) : std::string("none"));
  // The key's presence is enough to fail, even with a null value.
  if (const json::value* e = o->if_contains("error")) return Errorf("id {}: error {}", id, json::serialize(*e));
  const json::value* jsonrpc = o->if_contains("jsonrpc");
  if (!jsonrpc || !jsonrpc->is_string() || jsonrpc->as_string() != "2.0")
    return Errorf("id {}: \"jsonrpc\" is not \"2.0\"", id);
  const json::value* result = o->if_contains("result");
  const json::object* r = result ? result->if_object() : nullptr;
  if (!r) return Errorf("id {}: no result object", id);
  const json::value* params = r->if_contains("params");
  const json::array* p = params ? params->if_array() : nullptr;
  if (!p || p->size() != 1 || !(*p)[0].is_string() || (*p)[0].as_string() != json::string_view(param.data(), param.size()))
    return Errorf("id {}: params {} are not [{}]", id, params ? json::serialize(*params) : std::string("missing"),
                  quoted(param));
  std::string session;
  // Missing or differently typed metadata leaves the session empty and the answer still passes.
  if (const json::value* md = r->if_contains("metadata"); md && md->is_object())
    if (const json::value* s = md->as_object().if_contains("quenfall_grpc_session_id"); s && s->is_string())
      session = std::string(s->as_string());
  return session;
}

std::string FormatPush(std::string_view targetType, std::string_view target, std::string_view payload) {
  return fmt::format(R"({{"targetType":{},"targets":[{}],"Message":"{}"}})", quoted(targetType), quoted(target),
                     base64(payload));
}

std::string FormatStamp(const PushStamp& s) { return fmt::format("push {} {} {}", s.seq, s.publishedNs, s.session); }

std::optional<PushStamp> ParseStamp(std::string_view text) {
  constexpr std::string_view prefix = "push ";
  // A text shorter than the prefix fails here too, so the pointer below stays within the text.
  if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
  const char* p = text.data() + prefix.size();
  const char* end = text.data() + text.size();
  PushStamp s;
  std::int64_t* fields[] = {&s.seq, &s.publishedNs, &s.session};
  for (std::size_t i = 0; i < 3; ++i) {
    if (i > 0) {
      if (p == end || *p != ' ') return std::nullopt;
      ++p;
    }
    // Overflow comes back in ec, while a minus sign parses and needs the check for negatives.
    // "push 7 1000 2" yields seq 7, publishedNs 1000 and session 2.
    auto [q, ec] = std::from_chars(p, end, *fields[i]);
    if (ec != std::errc() || *fields[i] < 0) return std::nullopt;
    p = q;
  }
  if (p != end) return std::nullopt;
  return s;
}

}  // namespace qf::bench::gateway_load
