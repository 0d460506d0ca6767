/*
 * Defines the errors that connections share and a default readiness wait that reports success
 * unchecked.
 */
#include "lib/net/net-conn.hpp"

#include <boost/asio/post.hpp>

#include "lib/net/deadline.hpp"

namespace qf::net {

namespace detail {
const Error ErrTimeout = Error::Make<NetError>("i/o timeout", true, true);
const Error ErrClosed = Error::Make<NetError>("use of closed network connection", false, false);
}  // namespace detail

void NetConn::WhenReadable(ReadableListener& l) {
  // Posted, so `l` is never told from inside this call.
  asio::post(get_executor(), [&l] { l.OnReadable(Error{}); });
}

}  // namespace qf::net
