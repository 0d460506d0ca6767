#pragma once
// Runs one coroutine to its end on a test's io_context.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "lib/asio/asio.hpp"

namespace qf::testing {

template <class T>
T Await(asio::io_context& ctx, asio::awaitable<T> a) {
  std::optional<T> out;
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e, T v) {
    failure = e;
    if (!e) out.emplace(std::move(v));
  });
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*out);
}

inline void Await(asio::io_context& ctx, asio::awaitable<void> a) {
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(a), [&](std::exception_ptr e) { failure = e; });
  ctx.restart();
  ctx.run();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace qf::testing
