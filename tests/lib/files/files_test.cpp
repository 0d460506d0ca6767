#include "lib/files/files.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace qf::files {
namespace {

struct Folder {
  std::filesystem::path dir;
  Folder() {
    char tmpl[] = "/tmp/qf-files-test-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~Folder() { std::filesystem::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
};

// Only regular files are read; everything else is refused without waiting
// on it, with an error that names the path.
TEST(Files, OnlyRegularFilesAreRead) {
  Folder f;
  std::ofstream(f.Path("pem")) << "-----BEGIN-----\n";
  std::ofstream(f.Path("empty"));
  std::ofstream(f.Path("big")) << std::string(100, 'x');
  ASSERT_EQ(::mkfifo(f.Path("fifo").c_str(), 0600), 0);  // no writer: opening it to read would wait
  std::filesystem::create_directory(f.Path("dir"));
  std::filesystem::create_symlink(f.Path("pem"), f.Path("link"));

  struct Case {
    std::string path;
    std::size_t limit;
    std::string content;  // when read
    std::string error;    // when refused
  } cases[] = {
      {f.Path("pem"), kDefaultLimit, "-----BEGIN-----\n", ""},
      {f.Path("link"), kDefaultLimit, "-----BEGIN-----\n", ""},  // renewal tools link to the files
      {f.Path("empty"), kDefaultLimit, "", ""},
      {f.Path("big"), 100, std::string(100, 'x'), ""},
      {f.Path("big"), 99, "", f.Path("big") + ": larger than 99 bytes"},
      {f.Path("fifo"), kDefaultLimit, "", f.Path("fifo") + ": not a regular file"},
      {f.Path("dir"), kDefaultLimit, "", f.Path("dir") + ": not a regular file"},
      {"/dev/zero", kDefaultLimit, "", "/dev/zero: not a regular file"},
      {f.Path("missing"), kDefaultLimit, "", f.Path("missing") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    auto r = ReadRegularFile(c.path, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.path << ": " << r.error().Message();
      EXPECT_EQ(*r, c.content) << c.path;
    } else {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().Message(), c.error);
    }
  }
}

// A stamp tells a file changed whichever way it was changed (replaced by a
// rename, as renewal tools do, or written in place), and only then; a path
// that names nothing has the empty stamp.
TEST(Files, AStampChangesWithTheFile) {
  Folder f;
  const std::string path = f.Path("keys");
  std::ofstream(path) << "one";
  const Stamp first = StampOf(path);
  ASSERT_TRUE(first.ok);
  EXPECT_EQ(StampOf(path), first);

  std::ofstream(f.Path("next")) << "two";  // same size: only the inode tells
  std::filesystem::rename(f.Path("next"), path);
  const Stamp renamed = StampOf(path);
  EXPECT_NE(renamed, first);

  std::ofstream(path, std::ios::app) << "three";
  EXPECT_NE(StampOf(path), renamed);

  std::filesystem::remove(path);
  EXPECT_FALSE(StampOf(path).ok);
  EXPECT_EQ(StampOf(path), Stamp{});
}

// The read waits for the off-loop thread, not the caller's loop: while that
// thread is busy the loop goes on with its other work, and the read
// completes on the loop once the thread is free.
TEST(Files, ReadOffLoopLeavesTheCallersLoopFree) {
  Folder f;
  std::ofstream(f.Path("key")) << "secret";
  asio::io_context ctx;
  std::promise<void> release;
  asio::post(OffLoop(), [busy = release.get_future().share()] { busy.wait(); });
  std::optional<Result<std::string>> got;
  std::thread::id resumedOn;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        got = co_await ReadOffLoop(f.Path("key"));
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  bool otherWorkDone = false;
  asio::post(ctx, [&] {
    otherWorkDone = true;
    EXPECT_FALSE(got);  // still waiting for the busy thread
    release.set_value();
  });
  ctx.run();
  EXPECT_TRUE(otherWorkDone);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "secret");
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace qf::files
