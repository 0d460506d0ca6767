#pragma once
// Runs coroutines to their end on a test's io_context.
#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <thread>
#include <optional>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "lib/asio/asio.hpp"

namespace qf::testing {

using namespace std::chrono_literals;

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

// Runs `body` on `ctx` until it returns; fails the test when it takes
// longer than `limit` (only there to turn a hang into a failure).
inline void RunLoop(asio::io_context& ctx, asio::awaitable<void> body, std::chrono::seconds limit = 60s) {
  std::atomic<bool> finished{false};
  std::exception_ptr failure;
  asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    ctx.stop();
  });
  asio::steady_timer watchdog(ctx, limit);
  watchdog.async_wait([&](const boost::system::error_code& ec) {
    if (!ec) ctx.stop();
  });
  ctx.restart();
  ctx.run();
  watchdog.cancel();
  if (failure) std::rethrow_exception(failure);
  ASSERT_TRUE(finished.load()) << "test body did not finish";
}

// Polls `cond` until it holds or `limit` passes; returns whether it held.
inline asio::awaitable<bool> Eventually(std::function<bool()> cond, std::chrono::milliseconds limit = 20000ms) {
  auto ex = co_await asio::this_coro::executor;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  co_return true;
}

inline asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
}

// An io_context run by a thread of its own until the object goes.
struct LoopThread {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread{[this] { ctx.run(); }};
  ~LoopThread() {
    work.reset();
    thread.join();
  }
};

}  // namespace qf::testing
