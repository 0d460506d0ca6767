#pragma once
// The web level of the settings-and-hooks object: the socket level plus the
// servlets by request path.
#include <map>
#include <memory>
#include <string>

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

}  // namespace qf::server::socket::web
