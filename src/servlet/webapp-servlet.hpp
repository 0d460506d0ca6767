#pragma once
// The member servlet of "/webapp": admits a member's web application only
// with a valid token, gives every admitted connection a session, keeps the
// open sessions for push delivery, and leaves the connection's JSON-RPC
// traffic to the RPC servlet's message loop (inherited as it is).
//
// Its members are defined where they belong: admission.cpp (the token
// check, the session attributes), session-registry.cpp (the open sessions)
// and push-dispatch.cpp (the push channel's dispatch loop).
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/rpc/servlet/rpc-servlet.hpp"
#include "gateway/subscribe/message.hpp"
#include "lib/server/server-context.hpp"
#include "lib/server/servlet-context.hpp"
#include "lib/util/errors/error.hpp"
#include "lib/util/context/context.hpp"
#include "lib/util/jwt/jwt.hpp"
#include "servlet/admission.hpp"
#include "servlet/key-ring.hpp"
#include "servlet/session-registry.hpp"

namespace qf::gateway::subscribe {
class Channels;
}

namespace qf::app::push {
class PushSubscriber;
}

namespace qf::app::servlet {

// The path the servlet is registered under, and the channel its push
// messages come on.
inline constexpr std::string_view kWebappPath = "/webapp";

// A place among the member's sessions that a handshake took
// (std::shared_ptr<sessionRegistry::Reservation>): OnConnect turns it into
// the session's registration; a failed upgrade drops it with the context.
inline const util::context::Key kSessionReservation{util::context::ContextKey{"SessionReservation"}};

// The answer to an upgrade of a member that holds its most sessions.
inline constexpr std::string_view kTooManySessions = "too many sessions for this member";

// Pushes on their way to the session loops, gathered across messages.
struct pushBatch;

class WebappServlets : public gateway::rpc::servlet::RPCServlets {
 public:
  // Requests go to `centralAPI`; the push channel is subscribed on
  // `subscriber`. Both are the server's backends, open from its Init on.
  WebappServlets(std::shared_ptr<const gateway::external::grpc::Client> centralAPI,
                 std::shared_ptr<const push::PushSubscriber> subscriber);

  // The keys member tokens are verified with, and what is asked of a
  // token beyond them; set at assembly, only read afterwards.
  std::shared_ptr<KeyRing> VerifyKeys;
  TokenPolicy Policy;
  // The most sessions one member may hold here at once; 0: no limit. Set at
  // assembly.
  std::size_t MaxSessionsPerMember = 0;

  // Takes the "authToken" query argument (first occurrence), verifies it as
  // an RS256/384/512 token with the keys in use and the policy's rules, and
  // stores "SessionID" (a fresh version-4 UUID), "SessionClientType"
  // (MEMBER) and "SessionTargetID" (the token's "sub", a non-empty string).
  // A refusal is counted by its reason. No error text ever holds the token.
  // A member that holds MaxSessionsPerMember sessions (those being upgraded
  // included) is refused with 429 and kTooManySessions.
  Result<std::optional<server::socket::web::ResponseHeader>> Handshake(server::ServletCtxPtr servletCtx,
                                                                         server::socket::web::RequestCtx& r) override;
  // The RPC servlet's message loop; with CloseAtExpiry, the session is
  // closed when its token expires.
  asio::awaitable<void> Handle(server::ServletCtxPtr servletCtx,
                               std::shared_ptr<server::socket::Session> session) override;
  // Registers the session, in the place the handshake reserved for it if
  // any (kSessionReservation); nothing without its two attributes.
  void OnConnect(server::ServletCtxPtr servletCtx, std::shared_ptr<server::socket::Conn> conn) override;
  // Removes the session.
  void OnDisconnect(server::ServletCtxPtr servletCtx) override;
  // Subscribes the push channel on the push subscriber and starts
  // the dispatch task; the subscription's error fails the server's start.
  asio::awaitable<Error> OnStart(server::ServerCtxPtr serverCtx) override;
  // Ends the push subscription, which ends the dispatch task; an error is
  // logged at warn level.
  asio::awaitable<void> OnStop(server::ServerCtxPtr serverCtx) override;

  asio::awaitable<Error> startDispatch(server::ServerCtxPtr serverCtx,
                                       std::shared_ptr<gateway::subscribe::Channels> subscriber);
  // The dispatch loop of the push channel: delivers each message's payload
  // to the sessions it addresses until `queue` is closed. Runs as a task of
  // its own; deliveries move onto each session's loop and back.
  asio::awaitable<void> dispatchLoop(server::ServerCtxPtr serverCtx,
                                     std::shared_ptr<gateway::subscribe::MessageChan> queue);

  // Every open session of a member; empty when it has none here.
  std::vector<connection> getMemberConnections(std::string_view memberID) const;

  // The open sessions, from OnConnect to OnDisconnect.
  sessionRegistry connections;

 protected:
  // Registers the session in its registry entry as well.
  void publishSession(server::ServletCtx& servletCtx,
                      const std::shared_ptr<server::socket::Session>& session) override;

 private:
  asio::awaitable<void> handleUntilExpiry(server::ServletCtxPtr servletCtx,
                                          std::shared_ptr<server::socket::Session> session,
                                          std::chrono::system_clock::time_point expiry);
  std::shared_ptr<const push::PushSubscriber> subscriber_;
  // The message's deliveries join `batch`, which the loop hands to the
  // session loops once no message is ready.
  void dispatch(gateway::subscribe::Message& msg, pushBatch& batch);
};

}  // namespace qf::app::servlet
