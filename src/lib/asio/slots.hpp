#pragma once
// A counting semaphore for tasks on any loop: n tokens in a buffered
// channel. A task that waits for a token waits on its own loop, never
// blocking it; the receive is never cancelled (a cancelled receive would
// spoil the buffered channel). The tokens' own context never runs: every
// completion goes to the waiting task's loop. It is the slots' own so that
// it is destroyed after the channel, whenever the process ends.
#include <cstddef>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "lib/asio/asio.hpp"

namespace qf {

class Slots {
 public:
  explicit Slots(std::size_t n) : tokens_(home_.get_executor(), n) {
    for (std::size_t i = 0; i < n; ++i) tokens_.try_send(boost::system::error_code{});
  }
  // False once Close has run: no token comes any more.
  asio::awaitable<bool> Acquire() {
    // A free token is taken at once, without a trip through the loop.
    bool taken = false;
    if (tokens_.try_receive([&taken](boost::system::error_code ec) { taken = !ec; })) co_return taken;
    auto [ec] = co_await tokens_.async_receive(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  }
  void Release() { tokens_.try_send(boost::system::error_code{}); }
  // Wakes every waiter with false.
  void Close() { tokens_.close(); }

 private:
  asio::io_context home_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> tokens_;
};

}  // namespace qf
