/*
 * Turns received messages into request codecs, and results or errors into JSON-RPC response text.
 * A request codec is created even for a bad message: the decoding error is stored in it, and
 * Params returns that error before looking at the parameters. Both response methods take the id
 * from the stored request and end in appendResponseEnd; they differ in whether the result comes as
 * a value or as JSON text. Requests built from parts are first written as a message and then take
 * the same path as received ones.
 */
#include "lib/rpc/protocol/json/server-codec.hpp"

#include <optional>

#include "lib/util/encoding/json/params.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/writer.hpp"
#include "lib/util/encoding/utf8.hpp"

namespace qf::rpc::protocol::json {

namespace encoding = util::encoding::json;

namespace {

// The code point of the valid sequence at s[i] and its length, or 0 length.
std::pair<char32_t, std::size_t> codePointAt(std::string_view s, std::size_t i) {
  const std::size_t len = util::encoding::utf8SeqLen(s, i);
  if (len == 0) return {0, 0};
  const auto c = static_cast<unsigned char>(s[i]);
  if (len == 1) return {c, 1};
  // The mask keeps the payload bits of the lead byte, and each further byte adds six. For E3 80
  // 80, len is 3 and the mask 0x0F, so cp goes from 3 to 0xC0 to 0x3000, which is a space.
  char32_t cp = c & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {cp, len};
}

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Removes Unicode white space at both ends; invalid bytes are not space.
std::string_view trimSpace(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    const auto [cp, len] = codePointAt(s, b);
    if (len == 0 || !isUnicodeSpace(cp)) break;
    b += len;
  }
  std::size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = e - 1;
    while (start > b && e - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const auto [cp, len] = codePointAt(s, start);
    // The sequence must end exactly at e. With the bytes 20 80 at the end, the step back lands on
    // the 20, whose length 1 does not reach e, so the invalid 80 stays and so does the space
    // before it.
    if (len == 0 || start + len != e || !isUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// What follows the result: the error and the id.
qf::Error appendResponseEnd(std::string& out, const serverResponse& resp) {
  // Only a protocol::Error is written; another kind of error would be left out without notice,
  // which is why newServerResponse converts it beforehand.
  if (const auto* e = resp.Error.As<protocol::Error>()) {
    out += ",\"error\":";
    if (qf::Error err = e->AppendJSON(out)) return err;
  }
  if (resp.ID) {
    out += ",\"id\":";
    encoding::AppendRawJSON(out, *resp.ID);
  }
  out += '}';
  return {};
}

}  // namespace

// A null result leaves the member out altogether. On failure out holds an unfinished object; the
// callers drop it by returning the error instead.
qf::Error appendResponse(std::string& out, const serverResponse& resp) {
  out += "{\"jsonrpc\":";
  encoding::AppendString(out, resp.Version);
  if (!resp.Result.is_null()) {
    out += ",\"result\":";
    if (qf::Error err = encoding::AppendJSON(out, resp.Result)) return err;
  }
  return appendResponseEnd(out, resp);
}

bool ServerRequestCodec::HasResponse() const { return req_.ID.has_value(); }

std::string ServerRequestCodec::Method() const { return req_.Method; }

// Only a failure is remembered; a successful call decodes the stored text again the next time.
// Absent params give an empty list, not an error.
Result<std::vector<std::string>> ServerRequestCodec::Params() {
  if (err_) return err_;
  if (!req_.Params) return std::vector<std::string>();
  auto params = encoding::DecodeStringArray(*req_.Params);
  if (!params) {
    std::string raw;
    encoding::AppendRawJSON(raw, *req_.Params);
    err_ = Error::WithRawData(CodeInvalidParams, params.error().Message(), std::move(raw));
    return err_;
  }
  return params;
}

serverResponse ServerRequestCodec::newServerResponse(boost::json::value result, const qf::Error& err) const {
  serverResponse resp{"2.0", std::move(result), {}, req_.ID};
  if (err) {
    // A protocol::Error keeps its own code and data, while any other error is reduced to its
    // message under CodeServerError.
    resp.Error = err.Is<protocol::Error>() ? err : qf::Error::Make<protocol::Error>(CodeServerError, err.Message());
  }
  return resp;
}

Result<std::string> ServerRequestCodec::NewResponse(const boost::json::value& result, const qf::Error& err) {
  std::string out;
  if (qf::Error e = appendResponse(out, newServerResponse(result, err))) return e;
  return out;
}

Result<std::string> ServerRequestCodec::NewResponseWithString(std::string_view result, const qf::Error& err) {
  const std::string_view text = trimSpace(result);
  const serverResponse resp = newServerResponse(nullptr, err);
  std::string out;
  // With an error the result text is ignored, not even checked. Empty or blank text gives a
  // response without a result, just as null does.
  if (err || text.empty()) {
    if (qf::Error e = appendResponse(out, resp)) return e;
    return out;
  }
  // The result goes from its text straight into the response, never built
  // as a value; the text is about the size of what is written.
  out.reserve(text.size() + 64 + (resp.ID ? resp.ID->size() : 0));
  out += "{\"jsonrpc\":";
  encoding::AppendString(out, resp.Version);
  const std::size_t resultAt = out.size();
  out += ",\"result\":";
  const std::size_t valueAt = out.size();
  if (qf::Error e = encoding::AppendJSONText(out, text)) return e;
  // The test is on the text as written. With version "2.0", resultAt is 16 and valueAt 26, so
  // cutting back to 16 removes the member name along with the null.
  if (std::string_view(out).substr(valueAt) == "null") out.resize(resultAt);  // null is no result
  if (qf::Error e = appendResponseEnd(out, resp)) return e;
  return out;
}

Result<std::unique_ptr<protocol::ServerRequestCodec>> ServerCodec::NewRequest(std::string_view message) {
  return std::unique_ptr<protocol::ServerRequestCodec>(newServerRequestCodec(message));
}

Result<std::unique_ptr<protocol::ServerRequestCodec>> ServerCodec::NewRequestWithString(
    std::string_view method, std::span<const std::string> params, const boost::json::value& id) {
  // A clientRequest: all four members, in this order.
  std::string out = "{\"jsonrpc\":\"2.0\",\"method\":";
  encoding::AppendString(out, method);
  out += ",\"params\":";
  // Null is decoded as absent params, so Params on the new request gives an empty list and
  // ReadParams leaves its targets alone.
  if (params.empty()) {
    out += "null";
  } else {
    out += '[';
    for (std::size_t i = 0; i < params.size(); ++i) {
      if (i > 0) out += ',';
      encoding::AppendString(out, params[i]);
    }
    out += ']';
  }
  out += ",\"id\":";
  if (qf::Error err = encoding::AppendJSON(out, id)) return err;
  out += '}';
  // The decoded request holds its own copies of the text, so it does not depend on out after the
  // return.
  return NewRequest(out);
}

}  // namespace qf::rpc::protocol::json
