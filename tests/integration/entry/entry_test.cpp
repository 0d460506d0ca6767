// The gateway's start-up, run as a real process in a scratch directory.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// What a finished gateway process left behind. An abort (signal 6) would show as status 134, so a
// test that expects 2 also rules out a crash.
struct Exit {
  int status = 0;  // exit status, or 128 + signal
  std::string err;
  std::string out;
};

// A file that cannot be opened gives an empty string, not an error.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Keys made once with the openssl command line.
class EntryTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because generating RSA keys is slow. The tests copy from this
  // directory and leave its files unchanged.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the six X, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-keys-XXXXXX";
    keys_ = ::mkdtemp(tmpl);
    const std::string k = keys_.string();
    // The order matters, as later commands read what earlier ones wrote. rsa1.key, rsa.pub and
    // rsa.crt all come from rsa8.key and so belong to one pair; other8.key starts a second RSA
    // pair, and ec8.key is a key of the wrong algorithm.
    const std::string cmds[] = {
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + k + "/rsa8.key",
        "openssl rsa -in " + k + "/rsa8.key -traditional -out " + k + "/rsa1.key",
        "openssl pkey -in " + k + "/rsa8.key -pubout -out " + k + "/rsa.pub",
        "openssl req -x509 -new -key " + k + "/rsa8.key -subj /CN=quenfall -days 1 -out " + k + "/rsa.crt",
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + k + "/other8.key",
        "openssl pkey -in " + k + "/other8.key -pubout -out " + k + "/other.pub",
        "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + k + "/ec8.key",
        "openssl pkey -in " + k + "/ec8.key -pubout -out " + k + "/ec.pub",
    };
    for (const auto& c : cmds) ASSERT_EQ(std::system((c + " 2>/dev/null").c_str()), 0) << c;
    // A readable file without any PEM block, for the case where the content and not the file is at
    // fault.
    std::ofstream(keys_ / "nopem.txt") << "not a key\n";
  }
  static void TearDownTestSuite() { fs::remove_all(keys_); }

  // Each test gets an empty directory with a conf folder, so no configuration, key or log of
  // another test can be found by the gateway.
  void SetUp() override {
    char tmpl[] = "/tmp/qf-entry-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "conf");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // following Run reads it.
  void Config(const std::string& json) { std::ofstream(dir_ / "conf/config.json") << json; }
  // Overwriting is needed because KeyFiles calls this once per case; without it copy_file would
  // throw on the second.
  void Keys(const std::string& priv, const std::string& pub) {
    fs::copy_file(keys_ / priv, dir_ / "conf/quenFall-private.key", fs::copy_options::overwrite_existing);
    fs::copy_file(keys_ / pub, dir_ / "conf/quenFall-public.pem", fs::copy_options::overwrite_existing);
  }

  // Runs the gateway in the scratch directory with a clean prefix variable.
  Exit Run(std::vector<std::string> args) {
    // Both paths are absolute, so they stay right after the child changes its directory.
    const fs::path errPath = dir_ / "stderr.txt";
    const fs::path outPath = dir_ / "stdout.txt";
    const pid_t pid = ::fork();
    // The child leaves by execv or _exit, never by returning, so it cannot go on running the tests
    // or flush the parent's buffered output a second time.
    if (pid == 0) {
      // Changing directory in the child alone makes relative arguments such as "conf" resolve in
      // the scratch directory while the test process stays where it was.
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      // Truncating lets a test call Run twice and see just the second run's output.
      const int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 2);
      ::dup2(out, 1);
      ::unsetenv("CONFIG_ENV_PREFIX");
      // The entries point into bin and into args, which was taken by value for this, and both live
      // until execv. The closing null is how execv finds the end.
      std::vector<char*> argv;
      std::string bin = QF_GATEWAY_BIN;
      argv.push_back(bin.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      ::_exit(127);
    }
    // The wait has no time limit, so Run is only for starts that end by themselves.
    int st = 0;
    ::waitpid(pid, &st, 0);
    Exit e;
    e.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    e.err = ReadAll(errPath);
    e.out = ReadAll(outPath);
    return e;
  }

  static fs::path keys_;
  fs::path dir_;
};
fs::path EntryTest::keys_;

// Port 0 asks the system for any free port, so parallel test runs do not collide on an address.
const char kValidConfig[] = R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:0"},
                                "external": {"grpc": {"address": "127.0.0.1:1"}}})";
// With keys and settings the start gets as far as the push subscriber,
// which needs the Redis section this configuration leaves out.
const char kNoRedis[] = "the \"external.redis\" section is missing";

TEST_F(EntryTest, HelpAndUnknownOptionsPrintTheOptionList) {
  // Covers one and two dashes, help after another option, an unknown option, an option lacking its
  // value and a malformed one. They all end with status 2 and the same list.
  const std::vector<std::vector<std::string>> cases = {
      {"-h"}, {"-help"}, {"--help"}, {"-config-dir=conf", "-h"}, {"-nope"}, {"--log-config"}, {"---x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    Exit e = Run(args);
    EXPECT_EQ(e.status, 2);
    // A substring match, because an error line may stand before the list.
    EXPECT_THAT(e.err, HasSubstr("Usage of quenfall-gateway:\n"
                                 "  -config-dir string\n    \tConfig directory (default \"./\")\n"
                                 "  -log-config string\n    \tlogging config path\n"
                                 "  -version\n    \tprint the version and exit\n"));
  }
  EXPECT_THAT(Run({"-nope"}).err, HasSubstr("flag provided but not defined: -nope\n"));
}

TEST_F(EntryTest, VersionIsPrintedBeforeAnythingElseHappens) {
  // Built from a checkout, the version names its commit.
  const bool checkout =
      std::system(("git -C " + std::string(QF_SOURCE_DIR) + " rev-parse HEAD >/dev/null 2>&1").c_str()) == 0;
  // Within a checkout the line must carry twelve hex digits and perhaps "-dirty"; elsewhere the
  // pattern is empty and a commit in the output fails the test.
  const std::string commit = checkout ? R"( \(commit [0-9a-f]{12}(-dirty)?\))" : "";
  // The last case names a directory that does not exist and still has to succeed, which shows that
  // the version is printed before the configuration is looked up.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-version"}, {"--version"},
                                               {"-config-dir", "nowhere", "-version"}}) {
    SCOPED_TRACE(args.front());
    Exit e = Run(args);
    EXPECT_EQ(e.status, 0);
    EXPECT_THAT(e.out, ::testing::MatchesRegex("quenfall-gateway " + std::string(QF_VERSION) + commit + "\n"));
    EXPECT_EQ(e.err, "");  // no logger, no configuration
  }
}

TEST_F(EntryTest, NoConfigAnywhere) {
  // SetUp created conf but put nothing in it, so the folder exists and only the file is absent.
  Exit e = Run({"-config-dir", "conf"});
  EXPECT_EQ(e.status, 2);
  EXPECT_THAT(e.err, HasSubstr("Config: have no config files in [[config.json]]"));
  // A configuration folder that is a file is named with what is wrong.
  std::ofstream(dir_ / "file") << "x";
  e = Run({"-config-dir", "file"});
  EXPECT_NE(e.status, 0);
  EXPECT_THAT(e.err, HasSubstr("Config: have no config files in [[config.json]]; cannot look into " +
                               (dir_ / "file").string() + ": not a directory"));
}

TEST_F(EntryTest, MistypedKeysAndABrokenFileAreTold) {
  // The default configuration directory is the working directory, where
  // both look-ups find the one file: each key is still told once.
  std::ofstream(dir_ / "config.json") << R"({"serverHandler": {"network": "tcp", "address": "127.0.0.1:0",
      "writeTimout": 10000000000}, "external": {"grpc": {"address": "127.0.0.1:1"}}, "admn": {}})";
  Keys("rsa8.key", "rsa.pub");
  // Keys writes to conf, but this run gets no -config-dir and looks in the working directory, so
  // the pair is copied one level up.
  fs::copy_file(dir_ / "conf/quenFall-private.key", dir_ / "quenFall-private.key");
  fs::copy_file(dir_ / "conf/quenFall-public.pem", dir_ / "quenFall-public.pem");
  Exit e = Run({});
  EXPECT_NE(e.status, 0);
  const std::string file = (dir_ / "config.json").string();
  for (const std::string key : {"serverHandler.writeTimout", "admn"}) {
    const std::string line = "Config: unknown key \"" + key + "\" in " + file;
    const auto at = e.err.find(line);
    ASSERT_NE(at, std::string::npos) << e.err;
    EXPECT_EQ(e.err.find(line, at + 1), std::string::npos) << "told twice:\n" << e.err;
    // If the entry is on the first line, rfind returns npos and adding 1 wraps to 0, the start of
    // the text.
    const std::size_t begin = e.err.rfind('\n', at) + 1;  // the development logger's console line
    EXPECT_THAT(e.err.substr(begin, at - begin), ::testing::EndsWith("\tWARN\t"));
  }
  EXPECT_THAT(e.err, HasSubstr(kNoRedis));  // the start went on

  std::ofstream(dir_ / "config.json") << R"({"serverHandler": {"network": "tcp",}})";
  e = Run({});
  EXPECT_NE(e.status, 0);
  // Counted from zero, the trailing comma is at 35 and the brace that may not follow it at 36.
  EXPECT_THAT(e.err, HasSubstr(file + ": json: syntax error at offset 36"));
}

TEST_F(EntryTest, WithoutLogConfigTheDevelopmentPresetIsUsed) {
  Exit e = Run({});
  const auto fallback = e.err.find("Loading of logger config has been failed [");
  const auto dev = e.err.find("Logger has been initialized as development mode");
  // Both positions must be found before they are compared, as npos would make the order below
  // meaningless.
  ASSERT_NE(fallback, std::string::npos) << e.err;
  ASSERT_NE(dev, std::string::npos) << e.err;
  EXPECT_LT(fallback, dev);
}

TEST_F(EntryTest, KeyFiles) {
  struct Case {
    // An empty notWant means no such check, since every string contains the empty one.
    std::string priv, pub, want, notWant;
  };
  // The run is given an absolute -config-dir, so the messages name the files by these full paths.
  const std::string priv = (dir_ / "conf/quenFall-private.key").string();
  const std::string pub = (dir_ / "conf/quenFall-public.pem").string();
  // A case that wants kNoRedis proves the keys were accepted, because the start got past them.
  const Case cases[] = {
      {"rsa8.key", "rsa.pub", kNoRedis, ""},
      {"rsa1.key", "rsa.crt", kNoRedis, ""},  // PKCS #1 key, certificate as public key
      {"rsa8.key", "ec.pub", pub + ": Key is not a valid RSA public key", kNoRedis},
      {"ec8.key", "rsa.pub", priv + ": Key is not a valid RSA private key", kNoRedis},
      {"ec8.key", "nopem.txt", priv + ": Key is not a valid RSA private key", "Invalid Key"},  // private key first
      {"rsa8.key", "nopem.txt", pub + ": Invalid Key: Key must be PEM encoded PKCS1 or PKCS8 private key", kNoRedis},
      {"rsa.pub", "rsa.pub", priv + ": x509: failed to parse private key", kNoRedis},
      {"other8.key", "rsa.pub",
       "Config: the private key " + priv + " and the public key " + pub + " are not one key pair", kNoRedis},
      {"rsa1.key", "other.pub",
       "Config: the private key " + priv + " and the public key " + pub + " are not one key pair", kNoRedis},
  };
  Config(kValidConfig);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.priv + " / " + c.pub);
    Keys(c.priv, c.pub);
    Exit e = Run({"-config-dir", (dir_ / "conf").string()});
    // Accepted and refused keys both end with status 2, so only the text on standard error tells
    // the cases apart.
    EXPECT_EQ(e.status, 2);
    EXPECT_THAT(e.err, HasSubstr(c.want));
    if (!c.notWant.empty()) {
      EXPECT_THAT(e.err, Not(HasSubstr(c.notWant)));
    }
  }
}

TEST_F(EntryTest, MissingKeyFileAndMissingServerSection) {
  Config(kValidConfig);
  // The argument's trailing slash must not be doubled in the path that the message shows.
  Exit e = Run({"--config-dir=conf/"});
  EXPECT_EQ(e.status, 2);
  // Ended at panic level: the message on standard error and exit status 2,
  // not an abort (SIGABRT and a core file on every restart).
  EXPECT_THAT(e.err, HasSubstr("fatal error: open conf/quenFall-private.key: no such file or directory\n"));

  Config(R"({"external": {}})");
  // With the keys now in place, a missing key file can no longer be what ends the start.
  Keys("rsa8.key", "rsa.pub");
  e = Run({"-config-dir", "conf"});
  EXPECT_EQ(e.status, 2);
  EXPECT_THAT(e.err, HasSubstr("config.json has no \"serverHandler\" object"));
  EXPECT_THAT(e.err, Not(HasSubstr(kNoRedis)));
}

TEST_F(EntryTest, ConfiguredLoggerAndBadLoggerConfig) {
  Config(kValidConfig);
  Keys("rsa8.key", "rsa.pub");
  const std::string out = (dir_ / "gateway.log").string();
  std::ofstream(dir_ / "log.json") << R"({"level": "info", "encoding": "json", "outputPaths": [")" + out +
                                          R"("], "encoderConfig": {"messageKey": "msg", "levelKey": "level"}})";
  // log.json lies in the working directory and not in conf: the path given to -log-config does not
  // depend on -config-dir.
  Exit e = Run({"-config-dir", "conf", "-log-config=log.json"});
  EXPECT_EQ(e.status, 2);
  EXPECT_THAT(e.err, Not(HasSubstr("Loading of logger config")));
  std::ifstream in(out);
  std::stringstream s;
  s << in.rdbuf();
  // The entry begins with the level because the encoderConfig above names no key for a time.
  EXPECT_THAT(s.str(), HasSubstr("{\"level\":\"panic\",\"msg\":\"Subscriber: no Redis pool"));

  std::ofstream(dir_ / "bad.json") << R"({"level": "info", "encoding": "xml"})";
  e = Run({"-config-dir", "conf", "-log-config", "bad.json"});
  EXPECT_EQ(e.status, 2);
  EXPECT_THAT(e.err, HasSubstr("Initialize Logger first to use Logger"));
}

// What /proc says about a running process: the open-file limits and whether
// SIGPIPE is ignored.
struct ProcState {
  // Kept as text, since the limits file may say "unlimited" instead of a number.
  std::string soft, hard;
  bool sigpipeIgnored = false;
};
ProcState ReadProc(pid_t pid) {
  ProcState st;
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      // The label itself contains spaces, so it is cut off before the columns are split: "Max open
      // files 1024 4096 files" gives soft 1024 and hard 4096.
      std::istringstream in(line.substr(std::string("Max open files").size()));
      in >> st.soft >> st.hard;
    }
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  while (std::getline(status, line)) {
    if (line.rfind("SigIgn:", 0) == 0) {
      // The mask is hexadecimal and signal n is bit n - 1. SIGPIPE is 13 on Linux, so a mask of
      // 1000 has its bit set.
      const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
      st.sigpipeIgnored = (mask >> (SIGPIPE - 1)) & 1;
    }
  }
  return st;
}

// The private key file is a pipe, so the gateway waits in its open while the
// test looks at the process; then the test feeds it junk and it ends.
TEST_F(EntryTest, RaisesOpenFileLimitAndIgnoresSIGPIPE) {
  Config(kValidConfig);
  const fs::path fifo = dir_ / "conf/quenFall-private.key";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct rlimit lim {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &lim), 0);
  // The soft limit is about to be set to 256, so with a hard limit no higher there would be
  // nothing left to raise.
  if (lim.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower the soft one";
  const pid_t pid = ::fork();
  if (pid == 0) {
    struct rlimit low = lim;
    // Lowered in the child only and kept across execv; the hard limit stays, as the value the
    // gateway has to reach.
    low.rlim_cur = 256;
    ::setrlimit(RLIMIT_NOFILE, &low);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string bin = QF_GATEWAY_BIN;
    std::string conf = (dir_ / "conf").string();
    char* argv[] = {bin.data(), const_cast<char*>("-config-dir"), conf.data(), nullptr};
    ::execv(bin.c_str(), argv);
    ::_exit(127);
  }
  // The write end opens once the gateway has opened the read end, which it
  // does after its start-up duties. A gateway that ends first fails the test
  // instead of leaving it waiting.
  int w = -1;
  int status = 0;
  // Opening a pipe for writing without blocking fails with ENXIO as long as nobody reads it. That
  // is the one error taken as "not yet", and the open is tried again every 5 ms.
  while ((w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
    ASSERT_EQ(errno, ENXIO);
    // With WNOHANG, waitpid returns 0 while the child is still running.
    ASSERT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the gateway ended before reading its key";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Must come before the write: until then the gateway is held at the pipe, afterwards it may end
  // and its /proc entry changes or goes away.
  const ProcState st = ReadProc(pid);
  ASSERT_EQ(::write(w, "junk\n", 5), 5);
  ::close(w);
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
  EXPECT_EQ(st.soft, st.hard);
  // The skip above ensures a hard limit over 256, so a soft limit of 256 here would mean it was
  // never raised.
  EXPECT_NE(st.soft, "256");
  EXPECT_TRUE(st.sigpipeIgnored);
}

}  // namespace
