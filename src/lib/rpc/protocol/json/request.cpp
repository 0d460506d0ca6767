// Decoding of received requests.
#include "lib/rpc/protocol/json/server-codec.hpp"

#include <optional>
#include <string>
#include <string_view>

#include "lib/util/encoding/json/members.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/writer.hpp"

namespace qf::rpc::protocol::json {

namespace encoding = util::encoding::json;

// Fills req as far as the message allows, even when it returns an error, because the caller puts
// the decoded request into the error's data. Validation comes first: the steps after it look at
// first characters and split members without checking the syntax again.
qf::Error decodeRequest(std::string_view message, serverRequest& req) {
  if (qf::Error err = encoding::Validate(message)) return err;
  const std::string_view t = encoding::TrimSpace(message);
  if (t.front() != '{') {
    if (t == "null") return {};  // decoding null into a record changes nothing
    return Errorf("json: cannot decode {} into the request object", encoding::KindName(t));
  }
  qf::Error typeErr;
  for (const auto& member : encoding::ObjectMembers(t)) {
    const std::string name = encoding::FoldMemberName(member.Name);
    const std::string_view value = member.Value;
    if (name == "params" || name == "id") {
      std::optional<std::string>& field = name == "params" ? req.Params : req.ID;
      // Null means absent: it also clears what an earlier member with the same folded name had
      // set. An "id":null therefore makes a request that expects no response.
      if (value == "null") {
        field.reset();
      } else {
        // Kept as JSON text; params are decoded only when Params or ReadParams asks for them.
        field.emplace(value);
      }
      continue;
    }
    if (name != "jsonrpc" && name != "method") continue;
    std::string& field = name == "jsonrpc" ? req.Version : req.Method;
    if (value.front() == '"') {
      if (auto text = encoding::StringText(value)) field = std::move(*text);
    } else if (value != "null" && !typeErr) {
      // The first type error is reported; the other members are still read.
      typeErr = Errorf("json: cannot decode {} into member {} of type string", encoding::KindName(value), name);
    }
  }
  return typeErr;
}

// Version and method are written even when empty, params and id only when present. A request with
// version "1.0", method "a" and id 7 gives {"jsonrpc":"1.0","method":"a","id":7}.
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
  // Runs after a failed decode too and then replaces its error. The parse error stays only if the
  // version was read as 2.0, as in {"jsonrpc":"2.0","method":5}.
  if (req.Version != "2.0") {
    err = Error::WithRawData(CodeInvalidRequest, "jsonrpc must be 2.0", requestJSON(req));
  }
  return std::make_unique<ServerRequestCodec>(std::move(req), std::move(err));
}

}  // namespace qf::rpc::protocol::json
