/*
 * Makes a server's attribute context, wrapping a fresh one each call.
 */
#include "lib/server/server-context.hpp"

namespace qf::server {

ServerCtxPtr NewServerCtx() { return std::make_shared<serverCtx>(util::context::NewContext()); }

}  // namespace qf::server
