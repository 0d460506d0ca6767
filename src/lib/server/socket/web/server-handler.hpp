#pragma once
// The web level of the settings-and-hooks object: the socket level plus the
// servlets by request path.
#include <map>
#include <memory>
#include <string>

#include "lib/configuration/fields.hpp"
#include "lib/server/socket/server-handler.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::server::socket::web {

class Servlet;

class ServerHandlers : public socket::ServerHandlers {
 public:
  Error Validate() override { return socket::ServerHandlers::Validate(); }

 protected:
  // Request path (compared exactly) to servlet; never read from the
  // configuration file.
  std::map<std::string, std::shared_ptr<Servlet>> servlets;
};

// Field table for the configuration loader: the socket level as an embedded
// level; the servlets are not configuration.
const qf::configuration::Table& ConfigFields(std::type_identity<ServerHandlers>);

}  // namespace qf::server::socket::web
