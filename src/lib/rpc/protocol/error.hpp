#pragma once
// The JSON-RPC error object, which is also the error value the codec
// operations return.
#include <cstdint>
#include <string>
#include <utility>

#include <boost/json/value.hpp>

#include "lib/util/errors/error.hpp"

namespace qf::rpc::protocol {

using ErrorCode = std::int64_t;

inline constexpr ErrorCode CodeParseError = -32700;
inline constexpr ErrorCode CodeInvalidRequest = -32600;
inline constexpr ErrorCode CodeInvalidParams = -32602;
inline constexpr ErrorCode CodeInternalError = -32603;
inline constexpr ErrorCode CodeServerError = -32000;

class Error : public ErrorValue {
 public:
  Error(ErrorCode code, std::string msg, boost::json::value data = nullptr)
      : Code(code), Msg(std::move(msg)), Data(std::move(data)) {}

  // An error whose data is a JSON text the parser already accepted (a
  // peer's own params, a request record): it goes out as it stands.
  static qf::Error WithRawData(ErrorCode code, std::string msg, std::string rawData);

  // "Code[%d] Message[%s] Data[%v]", the data as its JSON text ("null"
  // when there is none).
  std::string Message() const override;

  // Appends {"code":..,"message":..,"data":..}; fails only for data the
  // writer refuses (a NaN).
  qf::Error AppendJSON(std::string& out) const;

  const ErrorCode Code;
  // The member "message"; Message() is the error's text.
  const std::string Msg;
  const boost::json::value Data;
  // When not empty, written in place of Data.
  std::string RawData;
};

}  // namespace qf::rpc::protocol
