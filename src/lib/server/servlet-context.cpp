/*
 * Makes a connection's attribute context, which shares ownership of the server's.
 */
#include "lib/server/servlet-context.hpp"

namespace qf::server {

ServletCtxPtr NewServletCtx(ServerCtxPtr server) {
  return std::make_shared<servletCtx>(std::move(server));
}

}  // namespace qf::server
