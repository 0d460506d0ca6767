/*
 * The default readability wait posts the listener call, so it runs after WhenReadable's caller.
 */
#include "lib/net/net-conn.hpp"

#include <boost/asio/post.hpp>

namespace qf::net {

void NetConn::WhenReadable(ReadableListener& l) {
  asio::post(get_executor(), [&l] { l.OnReadable(Error{}); });
}

}  // namespace qf::net
