/*
 * Checks how a logger is built from a config file, what happens when that fails, and what the
 * entries look like once written. Tests on the fixture get a new temporary directory and start
 * with no process logger. They write a config there, pass its path to InitializeLogger, log
 * through Logger(), then read back the output file or the captured stderr. The brace test instead
 * installs an in-memory LogCapture, and the level-name test needs no logger.
 */
#include "lib/logging/logging.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/logging/log-capture.hpp"

namespace qf::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/qf-logging-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    SetLogger(nullptr);
  }
  // The logger goes first, so none is left that writes into the directory being removed, and the
  // next test can't log through this one's.
  void TearDown() override {
    SetLogger(nullptr);
    fs::remove_all(dir_);
  }
  // The stream is a temporary that closes at the end of its statement, so the text is on disk
  // before the caller gets the path.
  std::string Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name) << text;
    return (dir_ / name).string();
  }
  // A file that can't be opened reads as an empty string, the same as an empty file.
  std::string Read(const std::string& name) {
    std::ifstream in(dir_ / name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  fs::path dir_;
};

TEST_F(LoggerTest, NoConfigFallsBackToDevelopmentPreset) {
  ::testing::internal::CaptureStderr();
  // An Error tests true when it holds a failure, so this says that falling back to the preset
  // counts as success.
  ASSERT_FALSE(InitializeLogger(""));
  Logger().Debugf("debug {} visible", 1);
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr(" Loading of logger config has been failed [Config: have no config files in [[]]]\n"));
  EXPECT_THAT(err, HasSubstr("\tINFO\tLogger has been initialized as development mode\n"));
  EXPECT_THAT(err, HasSubstr("\tDEBUG\tdebug 1 visible\n"));
  EXPECT_LT(err.find("Loading of logger"), err.find("Logger has been initialized"));
}

TEST_F(LoggerTest, ConfiguredJsonLogger) {
  const std::string out = (dir_ / "out.log").string();
  // The raw string is closed and reopened around `out` to put the path in as a JSON string.
  const std::string path = Write("log.json", R"({
      "level": "info", "encoding": "json", "outputPaths": [")" + out + R"("],
      "errorOutputPaths": ["stderr"], "disableCaller": true,
      "sampling": {"initial": 100, "thereafter": 100},
      "encoderConfig": {"messageKey": "msg", "levelKey": "level", "timeKey": "ts", "timeEncoder": "nanos"},
      "initialFields": {"svc": "gw", "n": 1}})");
  ::testing::internal::CaptureStderr();
  ASSERT_FALSE(InitializeLogger(path));
  // Below the configured "info" level, so three calls leave two entries in the file.
  Logger().Debugf("hidden");
  Logger().Infof("shown \"{}\"", "q");
  Logger().Error(Error::New("bad thing"));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "");  // neither the fallback line nor an entry of the set-up

  std::istringstream lines(Read("out.log"));
  std::string line;
  // Each line has to be a JSON object by itself; parse or as_object throws on anything else, which
  // fails the test.
  std::vector<boost::json::object> entries;
  while (std::getline(lines, line)) entries.push_back(boost::json::parse(line).as_object());
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("msg"), "shown \"q\"");
  EXPECT_EQ(entries[0].at("level"), "info");
  EXPECT_TRUE(entries[0].at("ts").is_int64());
  EXPECT_EQ(entries[0].at("svc"), "gw");
  // Initial fields keep their JSON type: n is the number 1, not the text "1".
  EXPECT_EQ(entries[0].at("n"), 1);
  EXPECT_EQ(entries[1].at("msg"), "bad thing");
  EXPECT_EQ(entries[1].at("level"), "error");
}

TEST_F(LoggerTest, MistypedKeysAreToldByTheLoggerTheyConfigure) {
  const std::string out = (dir_ / "out.log").string();
  const std::string path = Write("log.json", R"({"level": "info", "encoding": "json", "outputPaths": [")" + out +
                                                 R"("], "encoderConfig": {"messageKey": "msg", "levlKey": "level"},
                                                 "errorOutputPath": ["stderr"]})");
  ASSERT_FALSE(InitializeLogger(path));
  // Unknown keys don't stop the set-up. A nested one is named by its dotted path, and as "levlKey"
  // sets nothing, the entries carry no level.
  EXPECT_EQ(Read("out.log"), "{\"msg\":\"Config: unknown key \\\"encoderConfig.levlKey\\\" in " + path +
                                 "\"}\n{\"msg\":\"Config: unknown key \\\"errorOutputPath\\\" in " + path + "\"}\n");
}

// A config that can't be loaded gives the preset and no error. One that loads but can't be built
// returns the error and leaves no logger, so a later Logger() call ends the process.
TEST_F(LoggerTest, LoadFailuresFallBackBuildFailuresLeaveLoggerAbsent) {
  struct Case {
    std::string name, text;
    bool fallback;     // load failed: development preset
    std::string built; // otherwise: "" success, else the build error
  };
  const Case cases[] = {
      {"a.json", R"({"level": "verbose", "encoding": "json"})", true, ""},
      {"a.json", R"({"level": 3, "encoding": "json"})", true, ""},
      {"a.yaml", "level: warn\nencoding: console\noutputPaths: [stderr]\n", false, ""},
      {"a.json", R"({"level": "info"})", false, "no encoder name specified"},
      {"a.json", R"({"level": "info", "encoding": "xml"})", false, "no encoder registered for name \"xml\""},
      {"a.json", R"({"encoding": "json", "outputPaths": ["/nonexistent-qf-dir/x.log"]})", false,
       "couldn't open sink \"/nonexistent-qf-dir/x.log\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Without this, the logger of an earlier case would still be there and the exit check below
    // would not see an absent one.
    SetLogger(nullptr);
    const std::string path = Write(c.name, c.text);
    ::testing::internal::CaptureStderr();
    Error err = InitializeLogger(path);
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(stderrText.find("Loading of logger config has been failed [") != std::string::npos, c.fallback)
        << stderrText;
    // Empty for the fallback cases too: they must return no error either.
    if (c.built.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      ASSERT_TRUE(err);
      // rfind from position 0 is a prefix test, so more text, such as a reason for the sink that
      // couldn't be opened, may follow.
      EXPECT_EQ(err.Message().rfind(c.built, 0), 0u) << err.Message();
      // EXPECT_EXIT runs the call in a child process, so the exit ends that child and the loop
      // goes on.
      EXPECT_EXIT(Logger(), ::testing::ExitedWithCode(2), "Initialize Logger first to use Logger");
    }
  }
}

TEST_F(LoggerTest, PanicWritesTheEntryThenEnds) {
  const std::string out = (dir_ / "panic.log").string();
  const std::string path =
      Write("log.json", R"({"level": "debug", "encoding": "json", "outputPaths": [")" + out +
                            R"("], "encoderConfig": {"messageKey": "M", "levelKey": "L"}})");
  ASSERT_FALSE(InitializeLogger(path));
  // Exit status 2, not an abort: no core file for a start that cannot go on.
  EXPECT_EXIT(Logger().Panicf("start failed: {}", "no key"), ::testing::ExitedWithCode(2),
              "fatal error: start failed: no key");
  // The child process wrote this line, so the entry reached the file before the exit. Only the two
  // configured keys appear.
  EXPECT_EQ(Read("panic.log"), "{\"L\":\"panic\",\"M\":\"start failed: no key\"}\n");
}

TEST_F(LoggerTest, SamplingThinsRepeatedEntries) {
  const std::string out = (dir_ / "s.log").string();
  const std::string path = Write("log.json", R"({"encoding": "console", "outputPaths": [")" + out +
                                                 R"("], "sampling": {"initial": 2, "thereafter": 3},
                                                 "encoderConfig": {"messageKey": "M"}})");
  ASSERT_FALSE(InitializeLogger(path));
  using std::chrono::system_clock;
  // The wall clock in whole seconds, compared before and after a round to tell whether it crossed
  // into a new one.
  auto second = [] { return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch()); };
  // Counts start afresh each second; retry a round that straddled one.
  for (int round = 0; round < 5; ++round) {
    // Drops what a discarded round wrote, so the comparison below sees this round alone.
    fs::resize_file(out, 0);
    const auto before = second();
    // With initial 2 and thereafter 3, entries 3, 4, 6 and 7 of these eight are dropped and four
    // are written.
    for (int i = 0; i < 8; ++i) Logger().Infof("same {}", round);
    Logger().Infof("other {}", round);
    // The counts may have started again midway, which would let more entries through, so this
    // round proves nothing.
    if (second() != before) continue;
    // 1, 2 (initial), then 5 and 8 (every third after them), and a new message.
    const std::string r = std::to_string(round);
    EXPECT_EQ(Read("s.log"), "same " + r + "\nsame " + r + "\nsame " + r + "\nsame " + r + "\nother " + r + "\n");
    return;
  }
  FAIL() << "every round straddled a second";
}

// A peer's text is an argument, never a format: braces in it come out as
// they went in.
TEST(Log, BracesInTheTextAreWrittenAsTheyStand) {
  testing::LogCapture log;
  // Holds an empty field, a typed one, a numbered one and an unclosed brace; read as a format, the
  // last would be an error.
  const std::string peer = "a {} b {:x} {0} {";
  Logger().Errorf("{}", peer);
  Logger().Write(Level::Warn, peer);
  Logger().Error(Error::New(peer));
  // "warning" is spdlog's own name for the level, which the capture's %l pattern prints.
  EXPECT_EQ(log.Text(), "error " + peer + "\nwarning " + peer + "\nerror " + peer + "\n");
}

TEST(LevelName, Names) {
  // Names are taken in all lower or all upper case, and dpanic, panic and fatal all become
  // Level::Panic.
  const std::pair<std::string, Level> cases[] = {
      {"debug", Level::Debug}, {"INFO", Level::Info},    {"warn", Level::Warn},   {"error", Level::Error},
      {"dpanic", Level::Panic}, {"panic", Level::Panic}, {"FATAL", Level::Panic},
  };
  for (const auto& [text, level] : cases) {
    LevelName n;
    ASSERT_FALSE(n.UnmarshalText(text)) << text;
    EXPECT_EQ(n.level, level) << text;
  }
  LevelName bad;
  // Mixed case is refused, and the failed call leaves the value at its zero state.
  EXPECT_EQ(bad.UnmarshalText("Info").Message(), "unrecognized level: \"Info\"");
  EXPECT_TRUE(bad.IsZero());
}

}  // namespace
}  // namespace qf::logging
