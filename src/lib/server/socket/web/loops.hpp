#pragma once
// The worker event loops: one io_context per thread. Everything of one
// connection runs on the loop it was handed to.
#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include "lib/asio/asio.hpp"

namespace qf::server::socket::web {

class Loops {
 public:
  // `n` <= 0: one loop per core.
  explicit Loops(int n);
  ~Loops();
  Loops(const Loops&) = delete;
  Loops& operator=(const Loops&) = delete;

  // The next loop in turn.
  asio::io_context& Next() { return At(NextIndex()); }
  std::size_t NextIndex();
  asio::io_context& At(std::size_t i);
  std::size_t Size() const { return loops_.size(); }

 private:
  struct loop;
  std::vector<std::unique_ptr<loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

}  // namespace qf::server::socket::web
