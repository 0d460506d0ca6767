/*
 * Drives the configuration loader through real files, environment variables and small records, and
 * checks the decoded values, error texts and warnings. The records describe themselves through
 * static field tables that tie a declared name and a JSON key to a member, and loading walks those
 * tables. A load finds the files, decodes them in order into one record, and then applies
 * variables, defaults and required checks. The fixture's tests share process state, the working
 * directory and the environment, so the fixture builds both up and takes them down again.
 */
#include "lib/configuration/configuration.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/configuration/util.hpp"

namespace probe {

using qf::configuration::Field;
using qf::configuration::Table;

// Serves as a nested section in Rec in three forms: behind a unique_ptr, behind a shared_ptr and
// as a vector element. The pointers let a test tell an absent section from an empty one.
struct Inner {
  std::string Address;
  std::int64_t Port = 0;
};
// The template argument of type_identity makes probe an associated namespace, so an unqualified
// call finds this overload by argument-dependent lookup. The overload must therefore stay in the
// record's own namespace. The table is a function-local static: it is built on the first call, and
// the returned reference stays valid afterwards.
const Table& ConfigFields(std::type_identity<Inner>) {
  static const Table t = Table::Of<Inner>("Inner", {
      Field::Member<&Inner::Address>("Address", "address"),
      Field::Member<&Inner::Port>("Port", "port"),
  });
  return t;
}

// The lower level that Rec and Flat derive from and Held contains. Timeout has a duration type, so
// its table entry needs no duration option, unlike the plain integer Rec::Wait.
struct Base {
  std::string Network;
  std::chrono::nanoseconds Timeout{0};
};
const Table& ConfigFields(std::type_identity<Base>) {
  static const Table t = Table::Of<Base>("Base", {
      Field::Member<&Base::Network>("Network", "network"),
      Field::Member<&Base::Timeout>("Timeout", "timeout"),
  });
  return t;
}

struct Rec : Base {
  std::string Name;
  bool On = false;
  std::int32_t Small = 0;
  std::int64_t Wait = 0;  // nanoseconds held in a plain integer
  std::unique_ptr<Inner> Redis;
  std::shared_ptr<Inner> Grpc;
  std::vector<Inner> Items;
  std::vector<std::string> Paths;
  std::string Tagged;
  std::string Def;
};
// The first text of an entry is the declared name, which YAML, TOML and variable names build on;
// the second is the JSON key. The duration option lets Wait take text such as 250ms, env replaces
// the derived variable names of Tagged, and def fills Def when it is still empty after decoding.
const Table& ConfigFields(std::type_identity<Rec>) {
  static const Table t = Table::Of<Rec>("Rec", {
      Field::Embedded<Rec, Base>("Base"),
      Field::Member<&Rec::Name>("Name", "name"),
      Field::Member<&Rec::On>("On", "on"),
      Field::Member<&Rec::Small>("Small", "small"),
      Field::Member<&Rec::Wait>("Wait", "wait", {.duration = true}),
      Field::Member<&Rec::Redis>("Redis", "redis"),
      Field::Member<&Rec::Grpc>("Grpc", "grpc"),
      Field::Member<&Rec::Items>("Items", "items"),
      Field::Member<&Rec::Paths>("Paths", "paths"),
      Field::Member<&Rec::Tagged>("Tagged", "tagged", {.env = "PROBE_TAGGED"}),
      Field::Member<&Rec::Def>("Def", "def", {.def = "fallback"}),
  });
  return t;
}

// A record whose embedded level keeps the enclosing prefix.
struct Flat : Base {
  std::string Extra;
};
// Because the level is anonymous, Network answers to _Network here, where Rec needs _Base_Network.
// Extra has no default, so a load that leaves it empty fails.
const Table& ConfigFields(std::type_identity<Flat>) {
  static const Table t = Table::Of<Flat>("Flat", {
      Field::Embedded<Flat, Base>("Base", {.anonymous = true}),
      Field::Member<&Flat::Extra>("Extra", "extra", {.required = true}),
  });
  return t;
}

// The lower level held as a member instead of a base: the same keys and
// variable names as Flat's and Rec's.
struct Held {
  Base Level;
  std::string Name;
};
const Table& ConfigFields(std::type_identity<Held>) {
  static const Table t = Table::Of<Held>("Held", {
      Field::Embedded<&Held::Level>("Base"),
      Field::Member<&Held::Name>("Name", "name"),
  });
  return t;
}

// Two fields whose keys differ only in case: the exact spelling wins.
struct Cased {
  std::string Lower;
  std::string Upper;
  std::chrono::nanoseconds Period{0};
};
// The order of the entries matters: a key that matches both Lower and Upper only by folding goes
// to the first of them. The default of Period is text and is parsed as a duration, so 1m30s
// becomes 90 seconds.
const Table& ConfigFields(std::type_identity<Cased>) {
  static const Table t = Table::Of<Cased>("Cased", {
      Field::Member<&Cased::Lower>("Lower", "key"),
      Field::Member<&Cased::Upper>("Upper", "KEY"),
      Field::Member<&Cased::Period>("Period", "period", {.def = "1m30s"}),
  });
  return t;
}

}  // namespace probe

namespace qf::configuration {
namespace {

namespace fs = std::filesystem;

// Runs each test in a scratch working directory with a clean variable set.
class LoaderTest : public ::testing::Test {
 protected:
  // The old directory is saved before the change, since TearDown has to go back to it.
  // CONFIG_ENV_PREFIX is cleared because a value inherited from the shell would change the
  // variable names the tests expect.
  void SetUp() override {
    old_ = fs::current_path();
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/qf-config-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    fs::create_directories(dir_ / "conf");
    fs::current_path(dir_);
    ::unsetenv("CONFIG_ENV_PREFIX");
  }
  // The process leaves the scratch directory before deleting it, so the next test does not start
  // in a directory that no longer exists.
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
    // A name may be listed twice, or be unset already by the test itself; unsetting an absent
    // variable does nothing.
    for (const auto& name : vars_) ::unsetenv(name.c_str());
  }
  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // loader opens it. An existing file is overwritten, but a missing parent folder is not created.
  void Write(const fs::path& p, std::string_view text) {
    std::ofstream(dir_ / p) << text;
  }
  // Overwrites a value that is already set, and remembers the name so that TearDown can remove it
  // even when an assertion ends the test early.
  void Env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
    vars_.push_back(name);
  }

  fs::path old_, dir_;
  std::vector<std::string> vars_;
};

TEST_F(LoaderTest, FilesSearchedInWorkingDirectoryThenConfigDirectory) {
  Write("config.json", R"({"name": "wd", "network": "tcp", "small": 1})");
  Write("conf/config.json", R"({"name": "dir", "small": 2})");
  Loader l;
  ASSERT_FALSE(l.SetConfigPath("conf"));
  // The relative path given above comes back absolute, so a later change of the working directory
  // would not move it.
  EXPECT_EQ(l.ConfigPath(), (dir_ / "conf").string());
  auto files = l.getConfigFiles({"config.json"});
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0], (dir_ / "config.json").string());
  EXPECT_EQ(files[1], (dir_ / "conf/config.json").string());

  probe::Rec r;
  ASSERT_FALSE(l.Load(r, {"config.json"}));
  EXPECT_EQ(r.Name, "dir");       // the directory's copy is decoded last
  EXPECT_EQ(r.Network, "tcp");    // keys only the first copy has survive
  EXPECT_EQ(r.Small, 2);
}

TEST_F(LoaderTest, NoFileAnywhere) {
  // This folder exists only so that the last lookup below has a match by name that is not a file.
  fs::create_directories(dir_ / "config.json.d");
  Loader l;
  probe::Rec r;
  EXPECT_EQ(l.Load(r, {"config.json"}).Message(), "Config: have no config files in [[config.json]]");
  EXPECT_EQ(l.Load(r, {"a.json", "b.yaml"}).Message(), "Config: have no config files in [[a.json b.yaml]]");
  // A directory by the requested name is not a configuration file.
  EXPECT_TRUE(l.getConfigFiles({"config.json.d"}).empty());
  EXPECT_EQ(r.Def, "");  // no tags applied
}

// The error column holds only the start of the message that follows the file's path; an empty one
// means the load must succeed and yield the given name. Offsets count from zero: in the case with
// extra data the first object fills bytes 0 to 12, byte 13 is a space, and the second object
// starts at 14.
TEST_F(LoaderTest, ExtensionDispatchAndFallback) {
  struct Case {
    std::string file, text, error, name;
  };
  const Case cases[] = {
      {"a.json", R"({"name": "j"})", "", "j"},
      {"a.yaml", "name: y\n", "", "y"},
      {"a.yml", "name: y2\n", "", "y2"},
      {"a.toml", "Name = \"t\"\n", "", "t"},
      {"a.conf", R"({"name": "json in conf"})", "", "json in conf"},    // TOML fails, JSON succeeds
      {"a.JSON", "name: upper ext\n", "", "upper ext"},                 // not the JSON decoder: falls back to YAML
      {"noext", "name = \"toml first\"\n", "", "toml first"},
      {"a.conf", "{{{ nothing decodes", "failed to decode config", ""},
      {"a.json", "name: y\n", "json: syntax error at offset 0", ""},
      {"a.json", "{\"name\": \"j\"} {}", "json: extra data at offset 14", ""},
      {"a.yaml", "name: [unclosed\n", "yaml: ", ""},
      {"a.toml", "Name = \n", "toml: line 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + ": " + c.text);
    Write(c.file, c.text);
    // A fresh loader and record for each case, so a name decoded by an earlier case cannot make a
    // later one pass.
    Loader l;
    probe::Rec r;
    Error err = l.Load(r, {c.file});
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(r.Name, c.name);
    } else {
      // rfind with start position 0 can match only at the beginning, which makes this a prefix
      // test; the decoder's own wording after the prefix is left open.
      ASSERT_TRUE(err);
      // The file is named: two copies may be read.
      EXPECT_EQ(err.Message().rfind((dir_ / c.file).string() + ": " + c.error, 0), 0u) << err.Message();
    }
    fs::remove(dir_ / c.file);
  }
}

TEST_F(LoaderTest, DecodingErrorNamesTheCopyThatHasIt) {
  Write("config.json", R"({"name": "wd"})");
  // The comma before the closing brace is the error. The offset counts from the start of the text
  // with the newline as one byte: the comma is byte 27 and the brace, where the decoder stops, is
  // byte 28.
  Write("conf/config.json", "{\"name\": \"dir\",\n \"small\": 1,}");
  Loader l;
  ASSERT_FALSE(l.SetConfigPath("conf"));
  probe::Rec r;
  EXPECT_EQ(l.Load(r, {"config.json"}).Message(),
            (dir_ / "conf/config.json").string() + ": json: syntax error at offset 28");
  EXPECT_EQ(r.Name, "wd");  // what the first copy set stays set
}

// Runs `look` as the user nobody when the test runs as root, who may search
// any folder, and hands back what it returned.
std::string Unprivileged(const std::function<std::string()>& look) {
  // Without root there are no rights to drop, so the function runs in this process and no child is
  // needed.
  if (::geteuid() != 0) return look();
  int fds[2];
  if (::pipe(fds) != 0) return "no pipe";
  // Dropping root cannot be undone, so a child does it and the test process keeps its rights for
  // the cleanup. The child's memory is a copy, hence the pipe to bring the text back.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group has to change first: once the user is no longer root, setgid would be refused.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    const std::string out = look();
    // A short write is turned into a failing exit code, so the parent does not take a cut-off
    // message for the answer. _exit skips the exit handlers and stream buffers the child inherited
    // from the test program.
    const bool whole = ::write(fds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(whole ? 0 : 1);
  }
  ::close(fds[1]);
  // The parent has closed its own write end by now. Otherwise read would never see the end of the
  // pipe, and the loop below would wait forever after the child is done.
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The text counts only if the child ended normally with code 0; a signal, a failed setuid or a
  // short write gives the fixed failure text, which matches no expected message.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "the child failed";
}

TEST_F(LoaderTest, AFolderThatCannotBeLookedIntoIsNamed) {
  const std::string wd = dir_.string();
  fs::create_directories(dir_ / "closed");
  Write("closed/config.json", "{}");
  std::ofstream(dir_ / "plain") << "a file, not a folder";
  // The link's target is its own name, so resolving it never ends and the system reports too many
  // levels of symbolic links.
  fs::create_directory_symlink("loop", dir_ / "loop");
  struct Case {
    std::string dir, want;
  };
  const Case cases[] = {
      {"closed", "Config: have no config files in [[config.json]]; cannot look into " + wd + "/closed: permission denied"},
      {"plain", "Config: have no config files in [[config.json]]; cannot look into " + wd + "/plain: not a directory"},
      {"loop", "Config: have no config files in [[config.json]]; cannot look into " + wd +
                   "/loop: too many levels of symbolic links"},
      {"missing", "Config: have no config files in [[config.json]]"},  // nothing there is no mistake to tell
  };
  // Others may search the scratch folder but not the closed one.
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  fs::permissions(dir_ / "closed", fs::perms::owner_all);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // The loader is created inside the function, so setting the path and searching both happen
    // with the reduced rights, and only the message text crosses back.
    EXPECT_EQ(Unprivileged([&] {
                Loader l;
                probe::Rec r;
                if (Error err = l.SetConfigPath(c.dir)) return err.Message();
                return l.Load(r, {"config.json"}).Message();
              }),
              c.want);
  }
}

// A key that matches after case folding is known. Paths name the nesting and count elements from
// zero, so items[1].prot is in the second element. Warnings come in the order of the work: first
// file, second file, then variables. The null grpc stays absent until _GRPC supplies the whole
// section as YAML, and its warning uses the declared name Grpc and gives the variable as the
// source.
TEST_F(LoaderTest, UnknownKeysAreToldWithTheirPathAndFile) {
  Write("config.json", R"({"NAME": "folded is known", "nmae": "x", "redis": {"adress": "a", "port": 1},
                           "items": [{"address": "a"}, {"prot": 2}], "paths": ["p"], "grpc": null})");
  Write("conf/config.json", R"({"admn": {"address": "x"}})");
  Write("a.yaml", "name: y\nbase:\n  netwrok: tcp\n");
  Write("a.toml", "Name = \"t\"\n[redis]\nadres = \"r\"\n");
  Write("a.conf", R"({"name": "json in conf", "nam": 1})");  // only the decoder that succeeds tells
  Env("_GRPC", "address: g\nprot: 3");
  const std::string wd = dir_.string();
  Loader l;
  ASSERT_FALSE(l.SetConfigPath("conf"));
  probe::Rec r;
  ASSERT_FALSE(l.Load(r, {"config.json"}));
  EXPECT_EQ(l.Warnings(), (std::vector<std::string>{
                              "Config: unknown key \"nmae\" in " + wd + "/config.json",
                              "Config: unknown key \"redis.adress\" in " + wd + "/config.json",
                              "Config: unknown key \"items[1].prot\" in " + wd + "/config.json",
                              "Config: unknown key \"admn\" in " + wd + "/conf/config.json",
                              "Config: unknown key \"Grpc.prot\" in _GRPC",
                          }));
  ::unsetenv("_GRPC");
  // _GRPC is unset first, since its misspelled key would otherwise add a warning to each load
  // below.
  const std::pair<std::string, std::string> files[] = {
      {"a.yaml", "Config: unknown key \"base.netwrok\" in " + wd + "/a.yaml"},
      {"a.toml", "Config: unknown key \"redis.adres\" in " + wd + "/a.toml"},
      {"a.conf", "Config: unknown key \"nam\" in " + wd + "/a.conf"},
  };
  for (const auto& [file, warning] : files) {
    probe::Rec other;
    ASSERT_FALSE(l.Load(other, {file})) << file;
    // The same loader served the loads before this one, so a list of exactly one warning shows
    // that a load drops the warnings of the previous one.
    EXPECT_EQ(l.Warnings(), std::vector<std::string>{warning});  // each load tells of its own
  }
}

TEST_F(LoaderTest, UnreadableFileStopsTheLoad) {
  // A regular file whose reads fail, whoever runs the test.
  ASSERT_TRUE(Exists("/proc/self/mem"));
  // A good file placed after the failing one in the list: if the load went on past the error, Name
  // would become x.
  Write("a.json", R"({"name": "x"})");
  Loader l;
  probe::Rec r;
  EXPECT_EQ(l.Load(r, {"/proc/self/mem", "a.json"}).Message(), "read /proc/self/mem: input/output error");
  EXPECT_EQ(r.Name, "");  // later files are not read
}

// An empty error means success, and those cases all end with folded in Name. JSON is strict about
// types: a duration must be an integer count of nanoseconds, not text, and an integer may have no
// fraction or exponent, so even 1e3 is refused. Errors name the field by its path of JSON keys.
// 4294967296 is 2 to the 32nd, too large for Small, and 9223372036854775808 is one more than a
// 64-bit Wait can hold.
TEST_F(LoaderTest, JsonDecodingRules) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {R"({"NAME": "folded", "unknown": [1, {"x": 2}], "on": true})", ""},
      {R"({"name": "first", "name": "folded"})", ""},  // a repeated key: the later one wins
      {R"({"small": 1.5})", "json: cannot unmarshal number 1.5 into field \"small\" of type int"},
      {R"({"small": 1e3})", "json: cannot unmarshal number 1e3 into field \"small\" of type int"},
      {R"({"name": "a", "NAME": "b", "name": "folded"})", ""},  // case variants of one key, in order
      {R"({"small": 4294967296})", "json: value 4294967296 out of range for field \"small\" of type int"},
      {R"({"wait": 9223372036854775808})",
       "json: value 9223372036854775808 out of range for field \"wait\" of type duration"},
      {R"({"timeout": "5s"})", "json: cannot unmarshal string into field \"timeout\" of type duration"},
      {R"({"on": "true"})", "json: cannot unmarshal string into field \"on\" of type bool"},
      {R"({"on": 1})", "json: cannot unmarshal number 1 into field \"on\" of type bool"},
      {R"({"name": 5})", "json: cannot unmarshal number 5 into field \"name\" of type string"},
      {R"({"redis": "x"})", "json: cannot unmarshal string into field \"redis\" of type Inner"},
      {R"({"redis": {"port": "1"}})", "json: cannot unmarshal string into field \"redis.port\" of type int"},
      {R"([1])", "json: cannot unmarshal array into value of type Rec"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    probe::Rec r;
    Error err = unmarshalData(Target::Of(r), ".json", c.text);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err.Message();
      EXPECT_EQ(r.Name, "folded");
    } else {
      EXPECT_EQ(err.Message(), c.error);
    }
  }
}

TEST_F(LoaderTest, JsonValuesLandInTheirFields) {
  probe::Rec r;
  ASSERT_FALSE(unmarshalData(Target::Of(r), ".json", R"({
      "network": "unix", "timeout": 9223372036854775807, "wait": -5, "small": -2147483648,
      "redis": {"address": "r:1", "port": 6379}, "grpc": null,
      "items": [{"address": "a"}, {"port": 2}], "paths": ["stdout", "x.log"]})"));
  EXPECT_EQ(r.Network, "unix");
  // A double would round this number up to 2 to the 63rd, so the exact result requires the digits
  // to be read as an integer.
  EXPECT_EQ(r.Timeout.count(), INT64_MAX);
  EXPECT_EQ(r.Wait, -5);
  EXPECT_EQ(r.Small, INT32_MIN);
  ASSERT_TRUE(r.Redis);
  EXPECT_EQ(r.Redis->Address, "r:1");
  EXPECT_EQ(r.Redis->Port, 6379);
  EXPECT_FALSE(r.Grpc);  // null leaves the section absent
  ASSERT_EQ(r.Items.size(), 2u);
  EXPECT_EQ(r.Items[1].Port, 2);
  EXPECT_EQ(r.Paths, (std::vector<std::string>{"stdout", "x.log"}));
  // A later null drops a section an earlier copy made.
  ASSERT_FALSE(unmarshalData(Target::Of(r), ".json", R"({"redis": null})"));
  EXPECT_FALSE(r.Redis);
}

TEST_F(LoaderTest, ExactKeyBeatsFoldedKey) {
  probe::Cased c;
  ASSERT_FALSE(unmarshalData(Target::Of(c), ".json", R"({"KEY": "upper", "key": "lower", "Key": "folded"})"));
  // "Key" folds onto both; the shallower/first field takes it, after the exact ones.
  EXPECT_EQ(c.Upper, "upper");
  // Lower first gets lower from its exact key. Key then matches no spelling exactly and goes to
  // the earlier table entry, overwriting it.
  EXPECT_EQ(c.Lower, "folded");
}

TEST_F(LoaderTest, YamlAndTomlConventions) {
  probe::Rec y;
  // YAML: lower-cased declared names; an embedded level is a nested mapping.
  ASSERT_FALSE(unmarshalData(Target::Of(y), ".yaml",
                             "name: n\nbase:\n  network: tcp\n  timeout: 1m30s\nwait: 250ms\nsmall: 0x10\n"
                             "on: yes\nredis:\n  address: a\n"));
  EXPECT_EQ(y.Name, "n");
  EXPECT_EQ(y.Network, "tcp");
  EXPECT_EQ(y.Timeout, std::chrono::seconds(90));
  // Text for an integer field with the duration option is stored in nanoseconds: 250 times
  // 1,000,000.
  EXPECT_EQ(y.Wait, 250000000);
  EXPECT_EQ(y.Small, 16);
  EXPECT_TRUE(y.On);
  ASSERT_TRUE(y.Redis);
  EXPECT_EQ(y.Redis->Address, "a");

  probe::Rec t;
  // TOML: declared names without regard to case; embedded levels merged.
  ASSERT_FALSE(unmarshalData(Target::Of(t), ".toml",
                             "NAME = \"n\"\nnetwork = \"tcp\"\ntimeout = \"2s\"\nwait = 7\n[redis]\nport = 1\n"));
  EXPECT_EQ(t.Name, "n");
  EXPECT_EQ(t.Network, "tcp");
  EXPECT_EQ(t.Timeout, std::chrono::seconds(2));
  // A bare number is taken as nanoseconds, while the text 2s for Timeout carries its own unit.
  EXPECT_EQ(t.Wait, 7);
  ASSERT_TRUE(t.Redis);
  EXPECT_EQ(t.Redis->Port, 1);
}

// A level held as a member answers every format and the environment as
// one the record derives from does.
TEST_F(LoaderTest, EmbeddedMemberIsALevelLikeABase) {
  // Each case must give Rec, which derives from the level, and Held, which contains it, the same
  // values: tcp and 90 seconds, written as 90000000000 nanoseconds in JSON. The last file leaves
  // out the network, so there it can come only from the variable.
  struct Case {
    std::string name, ext, text, var;
  };
  const Case cases[] = {
      {"JSON merges the level", ".json", R"({"network": "tcp", "timeout": 90000000000, "name": "n"})", ""},
      {"YAML nests the level", ".yaml", "name: n\nbase:\n  network: tcp\n  timeout: 1m30s\n", ""},
      {"TOML merges the level", ".toml", "name = \"n\"\nnetwork = \"tcp\"\ntimeout = \"1m30s\"\n", ""},
      {"the level's type name in the variable", ".json", R"({"name": "n", "timeout": 90000000000})",
       "_BASE_NETWORK"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write("config" + c.ext, c.text);
    if (!c.var.empty()) Env(c.var, "tcp");
    Loader l;
    probe::Rec derived;
    probe::Held held;
    ASSERT_FALSE(l.Load(derived, {"config" + c.ext}));
    ASSERT_FALSE(l.Load(held, {"config" + c.ext}));
    EXPECT_EQ(derived.Network, "tcp");
    EXPECT_EQ(held.Level.Network, "tcp");
    EXPECT_EQ(derived.Timeout, std::chrono::seconds(90));
    EXPECT_EQ(held.Level.Timeout, std::chrono::seconds(90));
    EXPECT_EQ(held.Name, "n");
    // The relative name works because SetUp made the scratch directory the working directory.
    fs::remove("config" + c.ext);
    if (!c.var.empty()) ::unsetenv(c.var.c_str());
  }
}

// Hands out its text once, then fails like a broken device.
class FailingBuf : public std::streambuf {
 public:
  explicit FailingBuf(std::string text) : text_(std::move(text)) {}

 protected:
  // The stream calls this when its buffer is used up: first at the start, then after the text is
  // consumed. The text must not be empty, because its first character is returned. That character
  // is left unread in the buffer, as underflow requires. The exception of the second call is
  // caught by the istream's read functions, which set the bad bit instead.
  int_type underflow() override {
    if (served_) throw std::ios_base::failure("device error");
    served_ = true;
    setg(text_.data(), text_.data(), text_.data() + text_.size());
    return traits_type::to_int_type(text_[0]);
  }

 private:
  std::string text_;
  bool served_ = false;
};

TEST_F(LoaderTest, LoadReaderDecodesWhatWasRead) {
  FailingBuf buf("name: from reader\nsmall: 3\n");
  std::istream in(&buf);
  Loader l;
  probe::Rec r;
  ASSERT_FALSE(l.LoadReader(r, ".yaml", in));
  // The bad bit shows that the failure was reached, yet the load above succeeded with the text
  // received before it.
  EXPECT_TRUE(in.bad());
  EXPECT_EQ(r.Name, "from reader");
  EXPECT_EQ(r.Small, 3);
  EXPECT_EQ(r.Def, "");  // no tags applied
}

TEST_F(LoaderTest, EnvironmentPrecedenceAndNames) {
  Write("config.json", R"({"name": "file", "redis": {"address": "file"}})");
  // With no prefix set, names start with the underscore that would follow it. The declared
  // spelling is tried before the upper-case one, so _Name wins over _NAME and both override the
  // file.
  Env("_Name", "mixed");
  Env("_NAME", "upper");
  Env("_NETWORK", "");            // empty counts as unset
  Env("_Base_Network", "");
  Env("_BASE_NETWORK", "udp");    // an embedded level adds its type name
  Env("_Redis_Address", "");
  Env("_REDIS_ADDRESS", "env");
  Env("_Grpc_Address", "never");  // the section is absent, so not visited
  Env("PROBE_TAGGED", "tagged");
  Env("_Tagged", "ignored");
  Env("_SMALL", "42");
  Env("_ON", "true");
  Loader l;
  probe::Rec r;
  ASSERT_FALSE(l.Load(r, {"config.json"}));
  EXPECT_EQ(r.Name, "mixed");
  EXPECT_EQ(r.Network, "udp");
  ASSERT_TRUE(r.Redis);
  EXPECT_EQ(r.Redis->Address, "env");
  EXPECT_FALSE(r.Grpc);
  EXPECT_EQ(r.Tagged, "tagged");
  EXPECT_EQ(r.Small, 42);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Def, "fallback");
}

// The prefix goes before the underscore, and elements count from zero, so APP_ITEMS_1_ADDRESS
// changes the second item and leaves the first as the file set it. APP_GRPC first creates the
// section with port 3; its fields are then visited, and APP_GRPC_PORT replaces the 3 with 4.
TEST_F(LoaderTest, EnvironmentPrefixAndSections) {
  Write("config.json", R"({"items": [{"address": "a"}, {"address": "b"}]})");
  Env("CONFIG_ENV_PREFIX", "APP");
  Env("APP_ITEMS_1_ADDRESS", "b2");
  Env("APP_GRPC", "address: made\nport: 3");  // a whole section from one variable
  Env("APP_GRPC_PORT", "4");                  // ...whose fields are then visited
  Env("APP_BASE_TIMEOUT", "1m30s");
  Env("APP_WAIT", "250ms");
  Loader l;
  probe::Rec r;
  ASSERT_FALSE(l.Load(r, {"config.json"}));
  EXPECT_EQ(r.Items[0].Address, "a");
  EXPECT_EQ(r.Items[1].Address, "b2");
  ASSERT_TRUE(r.Grpc);
  EXPECT_EQ(r.Grpc->Address, "made");
  EXPECT_EQ(r.Grpc->Port, 4);
  EXPECT_EQ(r.Timeout, std::chrono::seconds(90));
  EXPECT_EQ(r.Wait, 250000000);

  // CONFIG_ENV_PREFIX still says APP here, so the result also shows that a prefix set on the
  // loader wins over the variable.
  Loader own;
  own.SetEnvPrefix("OWN");
  own.SetEnvPrefix("");  // an empty prefix changes nothing
  EXPECT_EQ(own.getENVPrefix(), "OWN");
}

// Beside the declared names, a field answers to the JSON keys along its
// path, to which embedded levels add nothing.
TEST_F(LoaderTest, ShortVariableNamesAndWhichNameWins) {
  // The empty objects make the redis section and two items exist; variables for fields of an
  // absent section would not be looked at.
  Write("config.json", R"({"redis": {}, "items": [{}, {}]})");
  struct Case {
    std::vector<std::pair<std::string, std::string>> vars;
    std::string network;
    std::vector<std::string> warnings;
  };
  // The names are tried in the order _Base_Network, _BASE_NETWORK, _NETWORK, and the first that is
  // not empty wins. A warning names the winner and a later name whose value differs. In the fourth
  // case _NETWORK holds the same text as the winner, so only _BASE_NETWORK is reported.
  const Case cases[] = {
      {{{"_NETWORK", "short"}}, "short", {}},
      {{{"_Base_Network", "mixed"}}, "mixed", {}},
      {{{"_BASE_NETWORK", "long"}, {"_NETWORK", "short"}},
       "long",
       {"Config: _BASE_NETWORK and _NETWORK are both set; _BASE_NETWORK is used"}},
      {{{"_Base_Network", "mixed"}, {"_BASE_NETWORK", "long"}, {"_NETWORK", "mixed"}},
       "mixed",
       {"Config: _Base_Network and _BASE_NETWORK are both set; _Base_Network is used"}},
      {{{"_BASE_NETWORK", "same"}, {"_NETWORK", "same"}}, "same", {}},  // nothing to choose between
      {{{"_BASE_NETWORK", ""}, {"_NETWORK", "short"}}, "short", {}},     // empty counts as unset
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.network);
    for (const auto& [name, value] : c.vars) Env(name, value);
    Loader l;
    probe::Rec r;
    ASSERT_FALSE(l.Load(r, {"config.json"}));
    EXPECT_EQ(r.Network, c.network);
    EXPECT_EQ(l.Warnings(), c.warnings);
    // Unset at once, not just in TearDown, because the next case must see only its own variables.
    for (const auto& [name, value] : c.vars) ::unsetenv(name.c_str());
  }

  Env("CONFIG_ENV_PREFIX", "app");
  Env("APP_TIMEOUT", "2s");            // embedded level, upper-cased prefix
  Env("APP_REDIS_PORT", "7");          // the same as the long name: looked up once
  Env("APP_ITEMS_1_ADDRESS", "b");
  Env("APP_WAIT", "3s");
  Env("APP_TAGGED", "no short name");  // a field with a name of its own has no other
  Loader l;
  probe::Rec r;
  ASSERT_FALSE(l.Load(r, {"config.json"}));
  EXPECT_EQ(r.Timeout, std::chrono::seconds(2));
  EXPECT_EQ(r.Redis->Port, 7);
  EXPECT_EQ(r.Items[1].Address, "b");
  EXPECT_EQ(r.Wait, 3'000'000'000);
  EXPECT_EQ(r.Tagged, "");
  // The short and long names of the redis port and of the item's address are the same variable
  // here, which must not count as two names in conflict.
  EXPECT_TRUE(l.Warnings().empty());
}

// Variable values are decoded as YAML, which is why a: b arrives as a mapping and an open bracket
// is a syntax error. Unlike errors in JSON files, these name the field by its declared name, such
// as Small.
TEST_F(LoaderTest, TagErrors) {
  struct Case {
    std::string var, value, error;
  };
  // Each error names the variable whose value it is about.
  const Case cases[] = {
      {"_SMALL", "abc", "_SMALL: yaml: cannot unmarshal !!str `abc` into field \"Small\" of type int"},
      {"_SMALL", "99999999999", "_SMALL: yaml: value 99999999999 out of range for field \"Small\" of type int"},
      {"_BASE_TIMEOUT", "5x", "_BASE_TIMEOUT: yaml: time: unknown unit \"x\" in duration \"5x\""},
      {"_TIMEOUT", "5x", "_TIMEOUT: yaml: time: unknown unit \"x\" in duration \"5x\""},
      {"_NAME", "a: b", "_NAME: yaml: cannot unmarshal !!map into field \"Name\" of type string"},
      {"_NAME", "[unclosed", "_NAME: yaml: "},
  };
  // An empty object is enough to get past the search for files, so the errors below come from the
  // variables alone.
  Write("config.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.var + "=" + c.value);
    Env(c.var, c.value);
    Loader l;
    probe::Rec r;
    Error err = l.Load(r, {"config.json"});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message().rfind(c.error, 0), 0u) << err.Message();
    ::unsetenv(c.var.c_str());
  }
}

TEST_F(LoaderTest, DefaultsAndRequired) {
  Write("a.json", R"({"period": 0, "key": ""})");
  Loader l;
  probe::Cased c;
  ASSERT_FALSE(l.Load(c, {"a.json"}));
  // The file sets period to 0, which equals the value of an untouched field, so the default of
  // 1m30s is applied over it.
  EXPECT_EQ(c.Period, std::chrono::seconds(90));  // set-to-zero cannot be told from missing

  Write("flat.json", R"({"network": "tcp"})");
  probe::Flat f;
  // The error uses the declared name Extra, not the key extra. The network in the file is fine, so
  // the missing field is the only reason to fail.
  EXPECT_EQ(l.Load(f, {"flat.json"}).Message(), "Field[Extra] is required");
  Env("_Network", "anon");  // anonymous: the embedded level keeps the prefix
  Env("_EXTRA", "x");
  probe::Flat g;
  ASSERT_FALSE(l.Load(g, {"flat.json"}));
  EXPECT_EQ(g.Network, "anon");
  EXPECT_EQ(g.Extra, "x");
}

// Both entry points have to notice the null pointer before they touch a field, and they answer
// with the same error.
TEST_F(LoaderTest, AbsentTargetIsNotARecord) {
  std::unique_ptr<probe::Rec> none;
  EXPECT_EQ(unmarshalTags(Target::Of(none), {""}).Message(), "invalid config, should be struct");
  EXPECT_EQ(unmarshalData(Target::Of(none), ".json", "{}").Message(), "invalid config, should be struct");
}

// A leading $HOME is replaced first, even inside a longer word, so $HOMEDIR gives the home path
// followed by DIR. Otherwise the variable's name runs up to the first slash, and an unset one
// becomes empty text. Relative paths are put under the working directory, then dot parts, double
// slashes and trailing slashes are removed. A tilde is an ordinary name.
TEST_F(LoaderTest, PathExpansion) {
  Env("HOME", "/home/u");
  Env("QF_CONFROOT", "/srv/x");
  const std::string wd = dir_.string();
  const std::pair<std::string, std::string> cases[] = {
      {"$HOME/conf", "/home/u/conf"},
      {"$HOMEDIR/x", "/home/uDIR/x"},
      {"$QF_CONFROOT/a/../b/", "/srv/x/b"},
      {"$QF_UNSET_VAR/conf", "/conf"},
      {"$QF_CONFROOT", "/srv/x"},  // no "/": the whole rest names the variable
      {"conf/../etc/", wd + "/etc"},
      {"./", wd},
      {"//a//b/./c/..", "/a/b"},
      {"~/x", wd + "/~/x"},
  };
  for (const auto& [in, want] : cases) {
    auto got = ABSPathify(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
  ::unsetenv("HOME");
  EXPECT_EQ(*ABSPathify("$HOME/conf"), "/conf");

  Loader l;
  ASSERT_FALSE(l.SetConfigPath("conf"));
  ASSERT_FALSE(l.SetConfigPath(""));  // empty keeps the old path
  EXPECT_EQ(l.ConfigPath(), wd + "/conf");
}

// Results are nanoseconds: 1h1m1s is 3661 seconds, and 1ms1us1ns adds 1,001,001. The smallest
// value has a magnitude one larger than the greatest positive one, so it is accepted only with the
// minus sign.
TEST(ParseDuration, Texts) {
  const std::pair<std::string, std::int64_t> ok[] = {
      {"0", 0}, {"1m30s", 90'000'000'000}, {"250ms", 250'000'000}, {"1.5h", 5'400'000'000'000},
      {"-2us", -2'000}, {"1h1m1s1ms1us1ns", 3'661'001'001'001}, {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN}, {".5s", 500'000'000},
  };
  for (const auto& [text, ns] : ok) {
    auto d = ParseDuration(text);
    ASSERT_TRUE(d) << text << ": " << d.error().Message();
    EXPECT_EQ(*d, ns) << text;
  }
  // A number other than 0 needs a unit, so 5 fails where 0 passes. 3000000h is about 1.08e19
  // nanoseconds, above the limit of about 9.22e18, and must be refused rather than wrap around.
  for (std::string bad : {"", "5", "s", "1.s5", "9223372036854775808ns", "3000000h", "1x", "--1s", "."}) {
    EXPECT_FALSE(ParseDuration(bad)) << bad;
  }
}

}  // namespace
}  // namespace qf::configuration
