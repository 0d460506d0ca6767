// Decoding of received requests.
#include <string_view>

#include <boost/json/string.hpp>

#include "lib/rpc/protocol/json/server-codec.hpp"

#include <optional>
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/writer.hpp"

namespace qf::rpc::protocol::json {

namespace encoding = util::encoding::json;

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::size_t skipSpace(std::string_view t, std::size_t i) {
  while (i < t.size() && isSpace(t[i])) ++i;
  return i;
}

// i at the opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    if (t[i] == '\\') {
      ++i;
    } else if (t[i] == '"') {
      return i + 1;
    }
  }
  return t.size();
}

// The end of the value that starts at i. The text has been validated, so
// brackets need only be counted, outside strings.
std::size_t skipValue(std::string_view t, std::size_t i) {
  if (t[i] == '"') return skipString(t, i);
  if (t[i] == '{' || t[i] == '[') {
    std::size_t depth = 0;
    while (i < t.size()) {
      const char c = t[i];
      if (c == '"') {
        i = skipString(t, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return t.size();
  }
  while (i < t.size() && !isSpace(t[i]) && t[i] != ',' && t[i] != '}' && t[i] != ']') ++i;
  return i;
}

const char* kindName(char first) {
  switch (first) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

// Member names match without regard to case, the way peers' decoders fold
// them: ASCII letters, and the Kelvin sign and long s that fold to k and s.
std::string foldName(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 2) == "\xc5\xbf") {
      out += 's';
      ++i;
    } else if (name.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string_view trimmed(std::string_view t) {
  const std::size_t b = skipSpace(t, 0);
  std::size_t e = t.size();
  while (e > b && isSpace(t[e - 1])) --e;
  return t.substr(b, e - b);
}

}  // namespace

// The text of a validated JSON string literal; only one with escapes is
// decoded by the parser.
std::optional<std::string> stringText(std::string_view literal) {
  const std::string_view body = literal.substr(1, literal.size() - 2);
  if (body.find('\\') == std::string_view::npos) return std::string(body);
  auto v = encoding::Parse(literal);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string().data(), v->get_string().size());
}

qf::Error decodeRequest(std::string_view message, serverRequest& req) {
  if (qf::Error err = encoding::Validate(message)) return err;
  const std::string_view t = trimmed(message);
  if (t.front() != '{') {
    if (t == "null") return {};  // decoding null into a record changes nothing
    return Errorf("json: cannot decode {} into the request object", kindName(t.front()));
  }
  qf::Error typeErr;
  std::size_t i = skipSpace(t, 1);
  while (i < t.size() && t[i] == '"') {
    const std::size_t keyEnd = skipString(t, i);
    const std::optional<std::string> key = stringText(t.substr(i, keyEnd - i));
    i = skipSpace(t, skipSpace(t, keyEnd) + 1);  // past the colon
    const std::size_t valueEnd = skipValue(t, i);
    const std::string_view value = t.substr(i, valueEnd - i);
    i = skipSpace(t, valueEnd);
    if (i < t.size() && t[i] == ',') i = skipSpace(t, i + 1);
    if (!key) continue;  // not reached for a validated text
    const std::string name = foldName(*key);

    if (name == "params" || name == "id") {
      std::optional<std::string>& field = name == "params" ? req.Params : req.ID;
      if (value == "null") {
        field.reset();
      } else {
        field.emplace(value);
      }
      continue;
    }
    if (name != "jsonrpc" && name != "method") continue;
    std::string& field = name == "jsonrpc" ? req.Version : req.Method;
    if (value.front() == '"') {
      if (auto text = stringText(value)) field = std::move(*text);
    } else if (value != "null" && !typeErr) {
      // The first type error is reported; the other members are still read.
      typeErr = Errorf("json: cannot decode {} into member {} of type string", kindName(value.front()), name);
    }
  }
  return typeErr;
}

std::string requestJSON(const serverRequest& req) {
  std::string out = "{\"jsonrpc\":";
  encoding::AppendString(out, req.Version);
  out += ",\"method\":";
  encoding::AppendString(out, req.Method);
  if (req.Params) {
    out += ",\"params\":";
    encoding::AppendRawJSON(out, *req.Params);
  }
  if (req.ID) {
    out += ",\"id\":";
    encoding::AppendRawJSON(out, *req.ID);
  }
  out += '}';
  return out;
}

std::unique_ptr<ServerRequestCodec> newServerRequestCodec(std::string_view message) {
  serverRequest req;
  qf::Error err;
  if (qf::Error decodeErr = decodeRequest(message, req)) {
    err = Error::WithRawData(CodeParseError, decodeErr.Message(), requestJSON(req));
  }
  if (req.Version != "2.0") {
    err = Error::WithRawData(CodeInvalidRequest, "jsonrpc must be 2.0", requestJSON(req));
  }
  return std::make_unique<ServerRequestCodec>(std::move(req), std::move(err));
}

}  // namespace qf::rpc::protocol::json
