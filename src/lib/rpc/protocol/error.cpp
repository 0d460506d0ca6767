/*
 * Makes JSON-RPC error values and renders them in two forms, a one-line text and a JSON object,
 * both of which prefer RawData to Data.
 */
#include "lib/rpc/protocol/error.hpp"

#include <fmt/format.h>

#include "lib/util/encoding/json/writer.hpp"

namespace qf::rpc::protocol {

namespace encoding = util::encoding::json;

qf::Error Error::WithRawData(ErrorCode code, std::string msg, std::string rawData) {
  auto e = std::make_shared<Error>(code, std::move(msg));
  // RawData is no constructor argument, so it is filled in here, before the object is handed over
  // as a qf::Error.
  e->RawData = std::move(rawData);
  return qf::Error(std::move(e));
}

std::string Error::Message() const {
  std::string data;
  if (!RawData.empty()) {
    data = RawData;
  } else if (qf::Error err = encoding::AppendJSON(data, Data)) {
    // Message has no way to fail, so the writer's own error text replaces whatever part of Data
    // was already written.
    data = err.Message();
  }
  return fmt::format("Code[{}] Message[{}] Data[{}]", Code, Msg, data);
}

qf::Error Error::AppendJSON(std::string& out) const {
  out += "{\"code\":";
  out += std::to_string(Code);
  out += ",\"message\":";
  encoding::AppendString(out, Msg);
  out += ",\"data\":";
  if (!RawData.empty()) {
    out += RawData;
    out += '}';
    return {};
  }
  // A failure leaves the object unfinished in out, so the caller has to discard that text.
  if (qf::Error err = encoding::AppendJSON(out, Data)) return err;
  out += '}';
  return {};
}

}  // namespace qf::rpc::protocol
