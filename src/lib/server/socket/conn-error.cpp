/*
 * Makes temporary network errors final, because the connection keeps its first failure and does
 * not retry past it.
 */
#include "lib/server/socket/conn-error.hpp"

#include "lib/net/net-conn.hpp"

namespace qf::server::socket {

Error hideTempErr(const Error& err) {
  const auto* ne = err.As<NetError>();
  if (ne != nullptr && ne->Temporary()) return Error::Make<NetError>(ne->Message(), false, ne->Timeout());
  return err;
}

}  // namespace qf::server::socket
