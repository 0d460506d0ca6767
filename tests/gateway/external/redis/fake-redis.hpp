#pragma once
// A stand-in for Redis that sends what no Redis would: the n-th connection,
// once the expected command has come on it, gets the n-th scripted answer
// and is then held open (later connections get nothing). It serves on a
// thread of its own until the object goes.
#include <atomic>
#include <cstddef>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

namespace qf::gateway::external::redis::testing {

class FakeRedis {
 public:
  FakeRedis(std::string command, std::vector<std::string> answers)
      : command_(std::move(command)), answers_(std::move(answers)) {
    boost::asio::co_spawn(ctx_, serve(), boost::asio::detached);
    thread_ = std::thread([this] { ctx_.run(); });
  }
  ~FakeRedis() {
    std::promise<void> closed;
    boost::asio::post(ctx_, [&] {
      acceptor_.close();
      for (auto& s : held_) s->close();
      closed.set_value();
    });
    closed.get_future().wait();
    thread_.join();
  }
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  std::string Address() const { return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  // Connections that got their answer.
  std::size_t Answered() const { return answered_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;

  boost::asio::awaitable<void> serve() {
    for (std::size_t n = 0;; ++n) {
      auto [ec, s] = co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      held_.push_back(std::make_shared<tcp::socket>(std::move(s)));
      if (n < answers_.size()) boost::asio::co_spawn(ctx_, answer(held_.back(), answers_[n]), boost::asio::detached);
    }
  }

  boost::asio::awaitable<void> answer(std::shared_ptr<tcp::socket> s, std::string answer) {
    constexpr auto asTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
    std::string got(command_.size(), '\0');
    auto [readErr, n] = co_await boost::asio::async_read(*s, boost::asio::buffer(got), asTuple);
    if (readErr) co_return;
    EXPECT_EQ(got, command_);
    auto [writeErr, m] = co_await boost::asio::async_write(*s, boost::asio::buffer(answer), asTuple);
    if (!writeErr) ++answered_;
  }

  const std::string command_;
  const std::vector<std::string> answers_;
  boost::asio::io_context ctx_;
  tcp::acceptor acceptor_{ctx_, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)};
  std::vector<std::shared_ptr<tcp::socket>> held_;  // on the thread only
  std::atomic<std::size_t> answered_{0};
  std::thread thread_;
};

}  // namespace qf::gateway::external::redis::testing
