#include "lib/files/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "lib/util/encoding/quote.hpp"

namespace qf::files {

namespace {

struct fd {
  int n = -1;
  ~fd() {
    if (n >= 0) ::close(n);
  }
};

// One thread, started at first use; stopped when the process ends.
struct offLoop {
  asio::io_context ctx;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ctx);
  std::thread thread{[this] { ctx.run(); }};
  ~offLoop() {
    work.reset();
    ctx.stop();
    thread.join();
  }
};

// Resumes the awaiting coroutine on `home`, from the off-loop thread. The
// caller's loop may run the coroutine to its end, run out of work and be
// destroyed while a plain post is still waking it; the guard keeps the loop
// running until the post has returned, so that this thread touches it no
// more once it may stop.
asio::awaitable<void> backTo(asio::any_io_executor home) {
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [home](auto handler) {
        const auto held = asio::make_work_guard(home);
        asio::post(home, std::move(handler));
      },
      asio::use_awaitable);
}

}  // namespace

Result<std::string> ReadRegularFile(const std::string& path, std::size_t limit) {
  // Non-blocking: opening a FIFO for reading would wait for a writer.
  fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (f.n < 0) return Errorf("{}: {}", path, util::encoding::SystemReason(errno));
  struct stat st{};
  if (::fstat(f.n, &st) != 0) return Errorf("{}: {}", path, util::encoding::SystemReason(errno));
  if (!S_ISREG(st.st_mode)) return Errorf("{}: not a regular file", path);
  if (static_cast<std::size_t>(st.st_size) > limit) return Errorf("{}: larger than {} bytes", path, limit);
  // Read to the end, which may be past the size fstat told.
  std::string out;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(f.n, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("{}: {}", path, util::encoding::SystemReason(errno));
    }
    if (n == 0) return out;
    if (out.size() + static_cast<std::size_t>(n) > limit) return Errorf("{}: larger than {} bytes", path, limit);
    out.append(buf, static_cast<std::size_t>(n));
  }
}

bool Stamp::operator==(const Stamp& o) const {
  return ok == o.ok && dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec;
}

Stamp StampOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

asio::any_io_executor OffLoop() {
  static offLoop loop;
  return loop.ctx.get_executor();
}

asio::awaitable<Result<std::string>> ReadOffLoop(std::string path, std::size_t limit) {
  auto home = co_await asio::this_coro::executor;
  co_await asio::post(asio::bind_executor(OffLoop(), asio::use_awaitable));
  Result<std::string> r = ReadRegularFile(path, limit);
  co_await backTo(home);
  co_return r;
}

}  // namespace qf::files
