#include "servlet/key-ring.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/config.hpp"
#include "lib/logging/log-capture.hpp"
#include "lib/util/jwt/keys.hpp"

namespace qf::app::servlet {
namespace {

namespace fs = std::filesystem;
using util::jwt::Key;
using util::jwt::testing::JWK;
using util::jwt::testing::PublicOf;
using util::jwt::testing::PublicPEM;
using util::jwt::testing::RSAKey;

struct KeyFile {
  KeyFile() {
    char tmpl[] = "/tmp/qf-key-ring-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = (dir / "quenFall-public.pem").string();
  }
  ~KeyFile() { fs::remove_all(dir); }
  // As renewal tools do: a new file renamed into place.
  void Replace(const std::string& text) {
    const fs::path next = dir / "next";
    std::ofstream(next) << text;
    fs::rename(next, path);
  }
  KeyRing::KeySetPtr Load() {
    auto keys = config::LoadVerifyKeys(path);
    EXPECT_TRUE(keys) << keys.error().Message();
    return std::make_shared<const util::jwt::KeySet>(std::move(*keys));
  }
  fs::path dir;
  std::string path;
};

std::size_t Lines(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// A file that changes is read again once, whether it loads or not; one
// that does not load leaves the keys in use, and so does one that is not
// a regular file or is gone.
TEST(KeyRing, ChangesAreTakenUpOrToldOnce) {
  logging::testing::LogCapture log;
  const Key one = PublicOf(RSAKey()), two = PublicOf(RSAKey());
  KeyFile f;
  f.Replace(PublicPEM(one));
  // No watch: every look here is the test's own.
  KeyRing ring(f.Load(), f.path, config::LoadVerifyKeys);
  const auto first = ring.Current();
  ring.Check();  // the first look reads the file: the same keys, nothing to tell
  EXPECT_EQ(ring.Current(), first);
  f.Replace(PublicPEM(one));  // rewritten with the same key
  ring.Check();
  EXPECT_EQ(ring.Current(), first);
  EXPECT_EQ(log.Text().find("Keys:"), std::string::npos) << log.Text();

  f.Replace(R"({"keys":[)" + JWK(one, R"("kid":"one")") + "," + JWK(two, R"("kid":"two")") + "]}");
  ring.Check();
  ring.Check();
  const auto second = ring.Current();
  ASSERT_NE(second, first);
  EXPECT_EQ(second->Entries().size(), 2u);
  EXPECT_EQ(Lines(log.Text(), "info Keys: " + f.path + " reloaded: 2 verification keys\n"), 1u) << log.Text();

  const struct {
    std::string name;
    std::function<void()> make;
    std::string error;
  } bad[] = {
      {"half written", [&] { f.Replace("-----BEGIN PUBLIC KEY-----\nMIIB"); },
       f.path + ": Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key"},
      {"a FIFO",
       [&] {
         fs::remove(f.path);
         ASSERT_EQ(::mkfifo(f.path.c_str(), 0600), 0);
       },
       f.path + ": not a regular file"},
      {"gone", [&] { fs::remove(f.path); }, f.path + ": no such file or directory"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.name);
    c.make();
    ring.Check();
    ring.Check();
    EXPECT_EQ(ring.Current(), second);
    EXPECT_EQ(Lines(log.Text(), "error Keys: " + c.error + "; the keys in use are kept\n"), 1u) << log.Text();
  }

  f.Replace(PublicPEM(two));
  ring.Check();
  EXPECT_EQ(ring.Current()->Entries().size(), 1u);
  EXPECT_EQ(EVP_PKEY_eq(ring.Current()->Entries()[0].key.get(), two.get()), 1);
  EXPECT_EQ(Lines(log.Text(), " reloaded: 1 verification key\n"), 1u) << log.Text();
}

// A file that changed between the start's read and the ring is taken up at
// the first look.
TEST(KeyRing, AChangeBeforeTheFirstLookIsTakenUp) {
  logging::testing::LogCapture log;
  const Key one = PublicOf(RSAKey()), two = PublicOf(RSAKey());
  KeyFile f;
  f.Replace(PublicPEM(one));
  auto atStart = f.Load();
  f.Replace(PublicPEM(two));
  KeyRing ring(atStart, f.path, config::LoadVerifyKeys);
  ring.Check();
  EXPECT_EQ(EVP_PKEY_eq(ring.Current()->Entries()[0].key.get(), two.get()), 1);
  EXPECT_EQ(Lines(log.Text(), " reloaded: 1 verification key\n"), 1u) << log.Text();
}

// The watch takes a new file up without being asked, and ends with the ring.
TEST(KeyRing, TheWatchLooksAgainByItself) {
  logging::testing::LogCapture log;
  const Key one = PublicOf(RSAKey()), two = PublicOf(RSAKey());
  KeyFile f;
  f.Replace(PublicPEM(one));
  auto ring = std::make_shared<KeyRing>(f.Load(), f.path, config::LoadVerifyKeys);
  KeyRing::Watch(ring, std::chrono::milliseconds(5));
  const auto first = ring->Current();
  f.Replace(PublicPEM(one) + PublicPEM(two));
  for (int i = 0; i < 2000 && ring->Current() == first; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(ring->Current()->Entries().size(), 2u);
  std::weak_ptr<KeyRing> weak = ring;
  ring.reset();
  EXPECT_TRUE(weak.expired());  // the watch holds no reference between its looks
  // A fixed set has no file to look at.
  KeyRing fixed(first);
  fixed.Check();
  EXPECT_EQ(fixed.Current(), first);
}

}  // namespace
}  // namespace qf::app::servlet
