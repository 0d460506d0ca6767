#include "lib/server/socket/lent-buffer.hpp"

#include <vector>

namespace qf::server::socket {

namespace {
// Free buffers kept per size and thread; beyond that they go back to the
// allocator, so a burst that once used many does not pin them.
constexpr std::size_t kKeepPerSize = 64;

struct sizeClass {
  std::size_t size;
  std::vector<std::unique_ptr<std::uint8_t[]>> free;
};

struct pool {
  ~pool() { gone = true; }
  std::vector<sizeClass> classes;

  sizeClass& of(std::size_t size) {
    for (auto& c : classes) {
      if (c.size == size) return c;
    }
    classes.push_back(sizeClass{size, {}});
    return classes.back();
  }
  // A connection destroyed while its thread exits must not use a pool that
  // is already gone.
  static thread_local bool gone;
};
thread_local bool pool::gone = false;
thread_local pool threadPool;
}  // namespace

void LentBuffer::take() {
  if (!pool::gone) {
    sizeClass& c = threadPool.of(size_);
    if (!c.free.empty()) {
      p_ = std::move(c.free.back());
      c.free.pop_back();
      return;
    }
  }
  p_ = std::make_unique_for_overwrite<std::uint8_t[]>(size_);
}

void LentBuffer::Release() {
  if (!p_) return;
  if (pool::gone) {
    p_.reset();
    return;
  }
  sizeClass& c = threadPool.of(size_);
  if (c.free.size() < kKeepPerSize) {
    c.free.push_back(std::move(p_));
  } else {
    p_.reset();
  }
}

std::size_t LentBuffer::PoolFree(std::size_t size) {
  if (pool::gone) return 0;
  return threadPool.of(size).free.size();
}

}  // namespace qf::server::socket
