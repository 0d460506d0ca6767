#include "lib/server/socket/web/loops.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>

namespace qf::server::socket::web {

namespace {

// The cores this process may run on (taskset, cgroup cpusets), which can be
// fewer than the machine has: more loops than that only take turns.
int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

}  // namespace

struct Loops::loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread;
};

Loops::Loops(int n) {
  if (n <= 0) n = usableCores();
  for (int i = 0; i < n; ++i) {
    auto l = std::make_unique<loop>();
    l->thread = std::thread([c = &l->ctx] { c->run(); });
    loops_.push_back(std::move(l));
  }
}

Loops::~Loops() {
  // Owners end their tasks first; what is still queued then is dropped
  // rather than waited for.
  for (auto& l : loops_) {
    l->work.reset();
    l->ctx.stop();
  }
  for (auto& l : loops_) l->thread.join();
}

std::size_t Loops::NextIndex() { return next_.fetch_add(1, std::memory_order_relaxed) % loops_.size(); }

asio::io_context& Loops::At(std::size_t i) { return loops_[i]->ctx; }

}  // namespace qf::server::socket::web
