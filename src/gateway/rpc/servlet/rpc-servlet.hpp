#pragma once
// The servlet that turns a WebSocket connection into a JSON-RPC relay: each
// message is decoded as a request, executed on the central API with the
// session's identity as metadata, and answered on the same connection.
// Requests of one connection are handled strictly one after the other.
#include <cstdint>
#include <memory>
#include <string_view>

#include "gateway/rpc/servlet/call-budget.hpp"
#include "lib/logging/entry-limit.hpp"
#include "lib/server/socket/web/servlet.hpp"

namespace qf::gateway::external::grpc {
class Client;
}

namespace qf::gateway::rpc::servlet {

// The JSON-RPC error code of a request refused by the session's call rate,
// its message, and the close reason of a session far over it.
inline constexpr std::int64_t kCodeRateLimited = -32005;
inline constexpr std::string_view kRateLimited = "request rate limit exceeded";
inline constexpr std::string_view kRateLimitClose = "request rate limit exceeded";

class RPCServlets : public server::socket::web::Servlets {
 public:
  // Every request goes to `centralAPI`, which the servlet shares with the
  // server's backends; it is opened when the server initialises.
  explicit RPCServlets(std::shared_ptr<const external::grpc::Client> centralAPI);

  // Each session's calls (requests and notifications) against this rate:
  // past it a request is answered at once with kCodeRateLimited, without a
  // call to the central API, and a notification is dropped; a session far
  // over it for long is closed with 1008 kRateLimitClose. Set at assembly.
  CallRate Rate;

  // The message loop of one connection. Publishes the session in the
  // servlet context (the connection's write queue for the push dispatch)
  // before the first message.
  asio::awaitable<void> Handle(server::ServletCtxPtr servletCtx,
                               std::shared_ptr<server::socket::Session> session) override;

 protected:
  // Makes the session reachable for the push dispatch, once, before the
  // first message: here by storing it in the servlet context.
  virtual void publishSession(server::ServletCtx& servletCtx,
                              const std::shared_ptr<server::socket::Session>& session);

 private:
  std::shared_ptr<const external::grpc::Client> centralAPI_;
  // The error entries of each member's sessions together.
  logging::KeyedEntryLimit memberErrors_;
};

}  // namespace qf::gateway::rpc::servlet
