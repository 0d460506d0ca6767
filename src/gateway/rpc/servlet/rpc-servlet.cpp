#include "gateway/rpc/servlet/rpc-servlet.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "gateway/const.hpp"
#include "gateway/external/grpc/grpc.hpp"
#include "gateway/external/grpc/trace.hpp"
#include "lib/logging/entry-limit.hpp"
#include "lib/logging/logging.hpp"
#include "gateway/metrics/metrics.hpp"
#include "lib/rpc/protocol/error.hpp"
#include "lib/rpc/protocol/json/server-codec.hpp"
#include "lib/server/socket/frame.hpp"
#include "lib/util/encoding/json/reader.hpp"
#include "lib/util/encoding/json/writer.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::gateway::rpc::servlet {

namespace protocol = qf::rpc::protocol;

namespace {

// The session's identity for the central API, when the handshake stored
// all three parts of it. Read for each call, so that an idle session's frame
// keeps no copy of it.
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

// What the relay holds for one connection, in the frame of its Handle: an
// idle connection costs what this costs, so it stays small.
struct perConnection {
  server::socket::Session& session;
  const server::ServletCtx& ctx;
  const CallRate& rate;
  logging::KeyedEntryLimit& memberErrors;
  protocol::json::ServerCodec codec;
  logging::EntryLimit errors;
  CallBudget budget;
};

// Calls take their turns at the central API by member, the session's target
// id (a session without one counts as a member of its own); a call whose
// session has ended while it waited is not sent.
external::grpc::Caller caller(perConnection& c, const server::ServletCtx& ctx) {
  const auto member = util::context::AttributeAs<std::string>(ctx, kSessionTargetID);
  server::socket::Session& session = c.session;
  return external::grpc::Caller(member ? *member : fmt::format("session {}", static_cast<const void*>(&session)),
                                [&session] { return session.Stopped(); });
}

void logHeldBack(perConnection& c, std::uint32_t n) {
  logging::Logger().Errorf("Client[{}] {} more error entries held back", c.session.Connection().RemoteAddr(), n);
}

// One connection writes only a few error entries a second, whatever it
// sends, and all the connections of one member together no more; the first
// that passes after a pause tells how many of the connection's were held
// back.
bool memberEntryPasses(perConnection& c, logging::EntryLimit::Clock::time_point now) {
  const auto member = util::context::AttributeAs<std::string>(c.ctx, kSessionTargetID);
  return !member || c.memberErrors.Pass(*member, now);
}

bool errorEntryPasses(perConnection& c) {
  const auto now = logging::EntryLimit::Clock::now();
  std::uint32_t heldBack = 0;
  if (!c.errors.Pass(now, heldBack)) return false;
  if (!memberEntryPasses(c, now)) {
    c.errors.HoldBack(heldBack + 1);
    return false;
  }
  if (heldBack > 0) logHeldBack(c, heldBack);
  return true;
}


// An error entry of the relay. Its text carries the member's own bytes (a
// request record, params), escaped and cut.
void logError(perConnection& c, const qf::Error& err) {
  if (errorEntryPasses(c)) logging::Logger().Errorf("{}", util::encoding::EscapeCut(err.Message()));
}

// A call the central API failed (or that was never sent), with the trace
// id the call carried, so that it can be found on the central API's side.
void logCallFailed(perConnection& c, std::string_view method, const qf::Error& err,
                   const std::optional<external::grpc::TraceParent>& trace) {
  if (!errorEntryPasses(c)) return;
  const auto addr = c.session.Connection().RemoteAddr();
  const std::string name = util::encoding::QuoteCut(method);
  const std::string why = util::encoding::EscapeCut(err.Message());
  if (trace) {
    logging::Logger().Errorf("Client[{}] call {} failed: {} trace_id={}", addr, name, why, trace->TraceIDHex());
  } else {
    logging::Logger().Errorf("Client[{}] call {} failed: {}", addr, name, why);
  }
}

// Answers the request with an error object of exactly this code, message
// and data; nothing for a request without an id.
asio::awaitable<bool> writeError(perConnection& c, protocol::ServerRequestCodec& codec, protocol::ErrorCode code,
                                 const qf::Error& data) {
  if (!codec.HasResponse()) co_return true;
  const qf::Error err = protocol::Error::WithRawData(code, "", errorData(data));
  auto bytes = codec.NewResponse(nullptr, err);
  if (!bytes) {
    logError(c, bytes.error());
    co_return true;
  }
  co_return co_await c.session.Write(std::move(*bytes));
}

// Relays one message; false when the connection stopped meanwhile.
asio::awaitable<bool> relay(const external::grpc::Client& centralAPI, perConnection& c, const server::ServletCtx& ctx,
                            std::string message) {
  auto req = c.codec.NewRequest(message);
  if (!req) {
    logError(c, req.error());
    metrics::Add(metrics::Counter::RpcParseError);
    co_return true;
  }
  protocol::ServerRequestCodec& r = **req;
  switch (c.budget.Take(c.rate, CallBudget::Clock::now())) {
    case CallBudget::Verdict::Pass: break;
    case CallBudget::Verdict::Refuse:
      metrics::Add(metrics::Counter::RpcRateLimited);
      co_return co_await writeError(c, r, kCodeRateLimited, Error::New(std::string(kRateLimited)));
    case CallBudget::Verdict::Close:
      metrics::Add(metrics::Counter::RpcRateLimited);
      metrics::Add(metrics::Counter::RateLimitCloses);
      c.session.Close(server::socket::ClosePolicyViolation, kRateLimitClose);
      co_return false;
  }
  const std::string method = r.Method();
  auto params = r.Params();
  if (!params) {
    logError(c, params.error());
    metrics::Add(undecodable(params.error()) ? metrics::Counter::RpcParseError : metrics::Counter::RpcInvalidParams);
    co_return co_await writeError(c, r, protocol::CodeInvalidParams, params.error());
  }
  // Not abandoned when the connection stops meanwhile: the answer is then
  // dropped below.
  external::grpc::Metadata metadata = sessionMetadata(ctx);
  std::optional<external::grpc::TraceParent> trace;
  if (centralAPI.TracesCalls()) {
    trace = external::grpc::NewTraceParent();
    metadata.emplace_back("traceparent", trace->Header());
  }
  auto result = co_await centralAPI.Exec(caller(c, ctx), std::move(metadata), method, std::move(*params));
  if (!result) logCallFailed(c, method, result.error(), trace);
  const std::string text = result ? std::move(*result) : std::string();
  auto bytes = r.NewResponseWithString(text, result ? qf::Error{} : result.error());
  if (!bytes) {
    logError(c, bytes.error());
    metrics::Add(metrics::Counter::RpcInternalError);
    co_return co_await writeError(c, r, protocol::CodeInternalError, bytes.error());
  }
  if (!r.HasResponse()) co_return true;
  co_return co_await c.session.Write(std::move(*bytes));
}

}  // namespace

RPCServlets::RPCServlets(std::shared_ptr<const external::grpc::Client> centralAPI)
    : centralAPI_(std::move(centralAPI)) {}

void RPCServlets::publishSession(server::ServletCtx& servletCtx, const std::shared_ptr<server::socket::Session>& session) {
  servletCtx.SetAttribute(kSession, session);
}

asio::awaitable<void> RPCServlets::Handle(server::ServletCtxPtr servletCtx,
                                          std::shared_ptr<server::socket::Session> session) {
  perConnection c{*session, *servletCtx, Rate, memberErrors_, {}, {}, CallBudget(Rate)};
  publishSession(*servletCtx, session);
  for (;;) {
    std::optional<std::string> msg = co_await session->Next();
    if (!msg) break;  // the connection stopped
    if (!co_await relay(*centralAPI_, c, *servletCtx, std::move(*msg))) break;
  }
  // The connection's last word, one entry whatever its member's bound.
  if (const std::uint32_t heldBack = c.errors.TakeHeldBack()) logHeldBack(c, heldBack);
}

}  // namespace qf::gateway::rpc::servlet
