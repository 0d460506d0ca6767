#pragma once
// Handlers that wait for a long time: what an idle connection keeps pending.
#include <memory>
#include <utility>

#include <boost/asio/bind_allocator.hpp>

#include "lib/asio/asio.hpp"

namespace qf {

// Gives a handler its operation's memory from the heap at its own size.
// Asio's per-thread recycling would hand a small, long-waiting operation
// whatever cached block is at least as large (often a coroutine frame's),
// and an idle connection would keep that whole block.
template <class Handler>
auto LongWait(Handler&& h) {
  return asio::bind_allocator(std::allocator<void>(), std::forward<Handler>(h));
}

}  // namespace qf
