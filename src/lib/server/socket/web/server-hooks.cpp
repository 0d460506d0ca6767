/*
 * Default hooks a server falls back on to check origins, answer refusals and open its listener.
 */
#include "lib/server/socket/web/server-hooks.hpp"

#include <utility>

#include "lib/server/socket/web/servlet.hpp"

namespace qf::server::socket::web {

bool AcceptEveryOrigin(RequestCtx&) { return true; }

void ErrorResponse(const ServerCtxPtr&, RequestCtx& r, int status, const Error& err) {
  const auto* refusal = err.As<Refusal>();
  if (refusal != nullptr && !refusal->Reason().empty()) {
    r.Error(status, refusal->Reason());
  } else {
    // A plain handshake error comes as 406 without a reason, so the client reads "Not Acceptable".
    r.Error(status, http::obsolete_reason(static_cast<http::status>(status)));
  }
  // Goes out with every refusal, whatever its status.
  r.SetHeader("Sec-Websocket-Version", "13");
}

Result<StreamListenerPtr> ListenOn(const ConnectionHandlers& settings, asio::any_io_executor ex) {
  return Listen(settings.Network, settings.Address, std::move(ex));
}

}  // namespace qf::server::socket::web
