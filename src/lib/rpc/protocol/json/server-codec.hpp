#pragma once
// The JSON implementation of the codec interfaces.
#include <memory>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "lib/rpc/protocol/codec.hpp"

namespace qf::rpc::protocol::json {

// What is read from a request. Params and ID are the peer's own JSON texts,
// echoed as they came; absent when missing or null.
struct serverRequest {
  std::string Version;
  std::string Method;
  std::optional<std::string> Params;
  std::optional<std::string> ID;
};

// What is written back. Result null and an empty Error are left out, and
// so is ID when absent.
struct serverResponse {
  std::string Version;
  boost::json::value Result;
  qf::Error Error;  // holds a protocol Error when set
  std::optional<std::string> ID;
};

// Decodes `message` into `req`. Nothing is filled when the text is not one
// JSON value; a member of the wrong type fails while the others are still
// filled.
qf::Error decodeRequest(std::string_view message, serverRequest& req);

// The request record as error data: "jsonrpc" and "method" always, then
// "params" and "id" when present.
std::string requestJSON(const serverRequest& req);

// Appends the response; fails only for a value the writer refuses.
qf::Error appendResponse(std::string& out, const serverResponse& resp);

class ServerRequestCodec final : public protocol::ServerRequestCodec {
 public:
  ServerRequestCodec(serverRequest req, qf::Error err) : req_(std::move(req)), err_(std::move(err)) {}

  bool HasResponse() const override;
  std::string Method() const override;
  Result<std::string> NewResponse(const boost::json::value& result, const qf::Error& err) override;
  Result<std::string> NewResponseWithString(std::string_view result, const qf::Error& err) override;
  Result<std::vector<std::string>> Params() override;
  qf::Error ReadParams(std::span<const util::reflect::Value> targets) override;
  using protocol::ServerRequestCodec::ReadParams;

 private:
  serverResponse newServerResponse(boost::json::value result, const qf::Error& err) const;

  serverRequest req_;
  qf::Error err_;
};

std::unique_ptr<ServerRequestCodec> newServerRequestCodec(std::string_view message);

class ServerCodec final : public protocol::ServerCodec {
 public:
  Result<std::string> NewNotification(std::string_view method, std::span<const util::reflect::Value> params) override;
  using protocol::ServerCodec::NewNotification;
  Result<std::unique_ptr<protocol::ServerRequestCodec>> NewRequest(std::string_view message) override;
  Result<std::unique_ptr<protocol::ServerRequestCodec>> NewRequestWithString(
      std::string_view method, std::span<const std::string> params, const boost::json::value& id) override;
};

}  // namespace qf::rpc::protocol::json
