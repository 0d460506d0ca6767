#include "lib/server/socket/web/loops.hpp"

#include <boost/asio/executor_work_guard.hpp>

namespace qf::server::socket::web {

struct Loops::loop {
  asio::io_context ctx{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{ctx.get_executor()};
  std::thread thread;
};

Loops::Loops(int n) {
  if (n <= 0) n = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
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

asio::io_context& Loops::Next() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->ctx; }

}  // namespace qf::server::socket::web
