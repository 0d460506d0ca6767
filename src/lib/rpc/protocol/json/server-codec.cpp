#include "lib/rpc/protocol/json/server-codec.hpp"

#include <optional>

#include <boost/json/basic_parser_impl.hpp>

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
    if (len == 0 || start + len != e || !isUnicodeSpace(cp)) break;
    e = start;
  }
  return s.substr(b, e - b);
}

// Reads an array of strings (a null element is the empty string) without
// building it as a value; the first element of another kind stops it.
class StringArrayReader {
 public:
  static constexpr std::size_t max_array_size = -1;
  static constexpr std::size_t max_object_size = -1;
  static constexpr std::size_t max_string_size = -1;
  static constexpr std::size_t max_key_size = -1;
  using ec = boost::system::error_code;
  using sv = boost::json::string_view;

  explicit StringArrayReader(std::vector<std::string>& out) : out_(out) {}

  // Why the text is not a list of strings; empty when it is one.
  const qf::Error& failure() const { return failure_; }

  bool on_document_begin(ec&) { return true; }
  bool on_document_end(ec&) { return true; }
  bool on_array_begin(ec& e) { return depth_++ == 0 || refuse(e, false); }
  bool on_array_end(std::size_t, ec&) { return true; }
  bool on_object_begin(ec& e) { return refuse(e, true); }
  bool on_object_end(std::size_t, ec&) { return true; }
  bool on_string_part(sv s, std::size_t, ec& e) {
    if (depth_ != 1) return refuse(e, false);
    pieces_.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec& e) {
    if (depth_ != 1) return refuse(e, false);
    if (pieces_.empty()) {
      out_.emplace_back(s.data(), s.size());
    } else {
      pieces_.append(s.data(), s.size());
      out_.push_back(std::move(pieces_));
      pieces_.clear();
    }
    return true;
  }
  bool on_key_part(sv, std::size_t, ec&) { return true; }
  bool on_key(sv, std::size_t, ec&) { return true; }
  bool on_number_part(sv, ec&) { return true; }
  bool on_int64(std::int64_t, sv, ec& e) { return refuse(e, false); }
  bool on_uint64(std::uint64_t, sv, ec& e) { return refuse(e, false); }
  bool on_double(double, sv, ec& e) { return refuse(e, false); }
  bool on_bool(bool, ec& e) { return refuse(e, false); }
  bool on_null(ec& e) {
    if (depth_ != 1) return refuse(e, false);
    out_.emplace_back();
    return true;
  }
  bool on_comment_part(sv, ec&) { return true; }
  bool on_comment(sv, ec&) { return true; }

 private:
  // A value where no string may stand: the whole text, or an element.
  bool refuse(ec& e, bool object) {
    if (depth_ == 0) {
      failure_ = Errorf("json: cannot decode {} into a list of strings", object ? "object" : "a single value");
    } else {
      failure_ = Errorf("json: cannot decode element {} of the params into a string", out_.size());
    }
    e = boost::json::error::exception;  // stops the parser
    return false;
  }

  std::vector<std::string>& out_;
  std::string pieces_;
  int depth_ = 0;
  qf::Error failure_;
};

// The raw text is part of a message that was checked whole, so it is JSON.
qf::Error decodeStringArray(std::string_view raw, std::vector<std::string>& out) {
  boost::json::parse_options opts;
  opts.max_depth = encoding::MaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<StringArrayReader> p(opts, out);
  boost::system::error_code ec;
  p.write_some(false, raw.data(), raw.size(), ec);
  if (p.handler().failure()) {
    out.clear();
    return p.handler().failure();
  }
  if (ec) return encoding::Validate(raw);  // not reached for a checked message
  return {};
}

// What follows the result: the error and the id.
qf::Error appendResponseEnd(std::string& out, const serverResponse& resp) {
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

Result<std::vector<std::string>> ServerRequestCodec::Params() {
  if (err_) return err_;
  std::vector<std::string> params;
  if (!req_.Params) return params;
  if (qf::Error err = decodeStringArray(*req_.Params, params)) {
    std::string raw;
    encoding::AppendRawJSON(raw, *req_.Params);
    err_ = Error::WithRawData(CodeInvalidParams, err.Message(), std::move(raw));
    return err_;
  }
  return params;
}

serverResponse ServerRequestCodec::newServerResponse(boost::json::value result, const qf::Error& err) const {
  serverResponse resp{"2.0", std::move(result), {}, req_.ID};
  if (err) {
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
  return NewRequest(out);
}

}  // namespace qf::rpc::protocol::json
