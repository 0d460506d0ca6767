#pragma once
// The base level of the settings-and-hooks object that drives a server.
// Upper levels derive from it, override what they need and call the lower
// level explicitly when they want its behaviour too.
#include <string>

#include "lib/configuration/fields.hpp"
#include "lib/asio/asio.hpp"
#include "lib/server/connection-handler.hpp"
#include "lib/server/server-context.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server {

class ServerHandlers : public ConnectionHandlers {
 public:
  std::string Name;

  // A new server-wide context on every call.
  virtual ServerCtxPtr ServerCtx() const;

  // Lifecycle hooks, run on the server's task. The base ones do nothing.
  virtual asio::awaitable<Error> Init(ServerCtxPtr ctx);
  virtual asio::awaitable<Error> OnStart(ServerCtxPtr ctx);
  virtual asio::awaitable<void> OnStop(ServerCtxPtr ctx);
  virtual asio::awaitable<void> Destroy(ServerCtxPtr ctx);

  virtual std::string GetName() const { return Name; }

  Error Validate() override;
};

inline constexpr const char* kDefaultName = "Server";

// Field table for the configuration loader: the listener settings as an
// embedded level, then Name.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::server
