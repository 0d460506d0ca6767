/*
 * Creates the attribute contexts; a connection's context shares ownership of its server's, keeping
 * that alive.
 */
#include "lib/server/server-context.hpp"

#include "lib/server/servlet-context.hpp"

namespace qf::server {

ServerCtxPtr NewServerCtx() { return std::make_shared<serverCtx>(util::context::NewContext()); }

ServletCtxPtr NewServletCtx(ServerCtxPtr server) {
  return std::make_shared<servletCtx>(std::move(server));
}

}  // namespace qf::server
