#include "lib/net/net-conn.hpp"

#include <boost/asio/post.hpp>

namespace qf::net {

void NetConn::WhenReadable(asio::any_completion_handler<void(Error)> done) {
  asio::post(get_executor(), [d = std::move(done)]() mutable { std::move(d)(Error{}); });
}

}  // namespace qf::net
