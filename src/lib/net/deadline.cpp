/*
 * Defines the two errors OpError returns for a timed-out or closed connection.
 */
#include "lib/net/deadline.hpp"

namespace qf::net::detail {

const Error ErrTimeout = Error::Make<NetError>("i/o timeout", true, true);
const Error ErrClosed = Error::Make<NetError>("use of closed network connection", false, false);

}  // namespace qf::net::detail
