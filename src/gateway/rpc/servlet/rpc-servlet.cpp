#include "gateway/rpc/servlet/rpc-servlet.hpp"

#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "gateway/const.hpp"
#include "gateway/external/grpc/grpc.hpp"
#include "lib/logging/logging.hpp"
#include "lib/metrics/metrics.hpp"
#include "lib/rpc/protocol/error.hpp"
#include "lib/rpc/protocol/json/server-codec.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/writer.hpp"

namespace qf::gateway::rpc::servlet {

namespace ex = asio::experimental;
namespace protocol = qf::rpc::protocol;
using boost::system::error_code;

namespace {

// The session's identity for the central API, when the handshake stored
// all three parts of it.
external::grpc::Metadata sessionMetadata(const server::ServletCtx& ctx) {
  const auto clientType = util::context::AttributeAs<ClientType>(ctx, kSessionClientType);
  const auto sessionID = util::context::AttributeAs<std::string>(ctx, kSessionID);
  const auto targetID = util::context::AttributeAs<std::string>(ctx, kSessionTargetID);
  if (!clientType || !sessionID || !targetID) return {};
  return {{"QUENFALL_GRPC_CLIENT_TYPE", String(*clientType)},
          {"QUENFALL_GRPC_SESSION_ID", *sessionID},
          {"QUENFALL_GRPC_TARGET_ID", *targetID}};
}

// An error as the data of an error object: a protocol error or a syntax
// error in its own JSON form, any other as its text.
std::string errorData(const qf::Error& err) {
  std::string out;
  if (const auto* pe = err.As<protocol::Error>()) {
    if (!pe->AppendJSON(out)) return out;
    out.clear();
  } else if (const auto* se = err.As<util::encoding::json::SyntaxError>()) {
    se->AppendJSON(out);
    return out;
  }
  util::encoding::json::AppendString(out, err.Message());
  return out;
}

// A message that was no JSON-RPC request at all; its error surfaces with
// the parameters.
bool undecodable(const qf::Error& err) {
  const auto* pe = err.As<protocol::Error>();
  return pe != nullptr && (pe->Code == protocol::CodeParseError || pe->Code == protocol::CodeInvalidRequest);
}

// Hands `bytes` to the write loop unless the connection stops first; false
// when it stopped.
asio::awaitable<bool> queue(server::socket::StopChan& stop, server::socket::MessageChan& write, std::string bytes) {
  if (write.try_send(error_code{}, std::move(bytes))) co_return true;
  co_return co_await server::socket::HandOver(stop, write, std::move(bytes));
}

// Answers the request with an error object of exactly this code, message
// and data; nothing for a request without an id.
asio::awaitable<bool> writeError(protocol::ServerRequestCodec& codec, server::socket::StopChan& stop,
                                 server::socket::MessageChan& write, protocol::ErrorCode code, const qf::Error& data) {
  if (!codec.HasResponse()) co_return true;
  const qf::Error err = protocol::Error::WithRawData(code, "", errorData(data));
  auto bytes = codec.NewResponse(nullptr, err);
  if (!bytes) {
    logging::Logger().Errorf("{}", bytes.error().Message());
    co_return true;
  }
  co_return co_await queue(stop, write, std::move(*bytes));
}

// Relays one message; false when the connection stopped meanwhile.
asio::awaitable<bool> relay(protocol::ServerCodec& codec, const external::grpc::Metadata& metadata,
                            server::socket::StopChan& stop, server::socket::MessageChan& write, std::string message) {
  auto req = codec.NewRequest(message);
  if (!req) {
    logging::Logger().Errorf("{}", req.error().Message());
    metrics::Add(metrics::Counter::RpcParseError);
    co_return true;
  }
  protocol::ServerRequestCodec& r = **req;
  const std::string method = r.Method();
  auto params = r.Params();
  if (!params) {
    logging::Logger().Errorf("{}", params.error().Message());
    metrics::Add(undecodable(params.error()) ? metrics::Counter::RpcParseError : metrics::Counter::RpcInvalidParams);
    co_return co_await writeError(r, stop, write, protocol::CodeInvalidParams, params.error());
  }
  // Not abandoned when the connection stops meanwhile: the answer is then
  // dropped below.
  auto result = co_await external::grpc::Exec(metadata, method, std::move(*params));
  const std::string text = result ? std::move(*result) : std::string();
  auto bytes = r.NewResponseWithString(text, result ? qf::Error{} : result.error());
  if (!bytes) {
    logging::Logger().Errorf("{}", bytes.error().Message());
    metrics::Add(metrics::Counter::RpcInternalError);
    co_return co_await writeError(r, stop, write, protocol::CodeInternalError, bytes.error());
  }
  if (!r.HasResponse()) co_return true;
  co_return co_await queue(stop, write, std::move(*bytes));
}

}  // namespace

asio::awaitable<void> RPCServlets::Handle(server::ServletCtxPtr servletCtx, std::shared_ptr<StopChan> stop,
                                          std::shared_ptr<DoneChan> done, std::shared_ptr<MessageChan> read,
                                          std::shared_ptr<MessageChan> write) {
  {
    protocol::json::ServerCodec codec;
    const external::grpc::Metadata metadata = sessionMetadata(*servletCtx);
    servletCtx->SetAttribute(kSessionStopChan, stop);
    servletCtx->SetAttribute(kSessionWriteChan, write);
    for (;;) {
      std::string msg;
      if (!read->try_receive([&msg](error_code, std::string s) { msg = std::move(s); })) {
        auto [order, eStop, eRead, m] =
            co_await ex::make_parallel_group(stop->async_receive(asio::deferred), read->async_receive(asio::deferred))
                .async_wait(ex::wait_for_one(), asio::use_awaitable);
        if (eRead) break;  // stopped, or the read queue closed
        msg = std::move(m);
      }
      if (!co_await relay(codec, metadata, *stop, *write, std::move(msg))) break;
    }
  }
  co_await done->async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
}

}  // namespace qf::gateway::rpc::servlet
