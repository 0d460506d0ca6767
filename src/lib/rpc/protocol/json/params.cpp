// Typed parameters: ReadParams of a request, NewNotification of the codec.
#include "lib/rpc/protocol/json/params.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "lib/rpc/protocol/json/server-codec.hpp"
#include "lib/util/encoding/json/params.hpp"
#include "lib/util/encoding/json/typed.hpp"
#include "lib/util/encoding/json/writer.hpp"
#include "lib/util/reflect/convert.hpp"

namespace qf::rpc::protocol::json {

namespace encoding = util::encoding::json;
namespace reflect = util::reflect;
using reflect::Kind;

namespace {

bool writtenAsJSON(Kind k) { return k == Kind::Array || k == Kind::Map || k == Kind::Slice || k == Kind::Struct; }

}  // namespace

// The result is all or nothing: the first parameter that cannot be converted ends the loop with
// its error. Texts keep the order of the parameters, and the index in the messages made here
// counts from 0.
Result<std::vector<std::string>> convertParamsToStringArray(std::span<const reflect::Value> params) {
  std::vector<std::string> out;
  out.reserve(params.size());
  for (std::size_t i = 0; i < params.size(); ++i) {
    const reflect::Value& p = params[i];
    const Kind k = p.Kind();
    if (k == Kind::String) {
      out.push_back(p.Text());
    } else if (writtenAsJSON(k)) {
      auto text = encoding::MarshalValue(p);
      if (!text) return text.error();
      out.push_back(std::move(*text));
    } else if (k == Kind::Ptr) {
      // The check looks at the pointer's element type and not at what it points to, so an empty
      // pointer to a record passes while a pointer to a string is refused whatever it holds.
      if (p.Type()->Elem()->Kind() != Kind::Struct) return Errorf("Pointer of param[{}] is permitted only Struct type", i);
      auto text = encoding::MarshalValue(p);
      if (!text) return text.error();
      out.push_back(std::move(*text));
    } else {
      auto text = reflect::ConvertToString(p);
      if (!text) return Errorf("String conversion of param[{}] has been failed [{}]", i, text.error().Message());
      out.push_back(std::move(*text));
    }
  }
  return out;
}

// Shares err_ with Params, so a failure in either is returned by both from then on. A request that
// did not decode fails here before a target is bound.
qf::Error ServerRequestCodec::ReadParams(std::span<const reflect::Value> targets) {
  if (err_) return err_;
  // Absent params, which include a received null, count as success and leave the targets as the
  // caller set them, however many there are.
  if (!req_.Params) return {};
  if (qf::Error err = encoding::SetValueWithJSONStringArray(*req_.Params, targets)) {
    std::string raw;
    encoding::AppendRawJSON(raw, *req_.Params);
    err_ = Error::WithRawData(CodeInvalidParams, err.Message(), std::move(raw));
    return err_;
  }
  return {};
}

Result<std::string> ServerCodec::NewNotification(std::string_view method, std::span<const reflect::Value> params) {
  auto texts = convertParamsToStringArray(params);
  if (!texts) return texts.error();
  // The notification record {method, params}: a generic object is written
  // with its members sorted, which is the record's own order here.
  boost::json::object notification;
  notification["method"] = boost::json::string(method);
  // No parameters are sent as null and not as an empty list.
  if (texts->empty()) {
    notification["params"] = nullptr;
  } else {
    boost::json::array list;
    list.reserve(texts->size());
    for (auto& t : *texts) list.emplace_back(std::move(t));
    notification["params"] = std::move(list);
  }
  std::string out;
  // The record travels as the result of a response without error or id. Method "m" with the one
  // parameter "ok" gives {"jsonrpc":"2.0","result":{"method":"m","params":["ok"]}}.
  if (qf::Error err = appendResponse(out, serverResponse{"2.0", std::move(notification), {}, std::nullopt})) return err;
  return out;
}

}  // namespace qf::rpc::protocol::json
