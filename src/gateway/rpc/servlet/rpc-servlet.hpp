#pragma once
// The servlet that turns a WebSocket connection into a JSON-RPC relay: each
// message is decoded as a request, executed on the central API with the
// session's identity as metadata, and answered on the same connection.
// Requests of one connection are handled strictly one after the other.
#include <memory>

#include "lib/server/socket/web/servlet.hpp"

namespace qf::gateway::rpc::servlet {

class RPCServlets : public ::qf::server::socket::web::Servlets {
 public:
  using StopChan = ::qf::server::socket::StopChan;
  using DoneChan = ::qf::server::socket::DoneChan;
  using MessageChan = ::qf::server::socket::MessageChan;

  // The message loop of one connection. Publishes `stop` and then `write`
  // as the session's stop and write queues before the first message;
  // signals `done` once as it ends.
  asio::awaitable<void> Handle(::qf::server::ServletCtxPtr servletCtx, std::shared_ptr<StopChan> stop,
                               std::shared_ptr<DoneChan> done, std::shared_ptr<MessageChan> read,
                               std::shared_ptr<MessageChan> write) override;
};

}  // namespace qf::gateway::rpc::servlet
