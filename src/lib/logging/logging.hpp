#pragma once
// The process logger: one levelled logger for the whole process, set up once
// at start by InitializeLogger and reached everywhere through Logger().
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "lib/configuration/fields.hpp"
#include "lib/util/errors/error.hpp"

namespace spdlog {
class logger;
}

namespace qf::logging {

enum class Level { Debug, Info, Warn, Error, Panic };

class Log {
 public:
  explicit Log(std::shared_ptr<spdlog::logger> sink);

  template <class... Args>
  void Debugf(fmt::format_string<Args...> f, Args&&... args) {
    Write(Level::Debug, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> f, Args&&... args) {
    Write(Level::Info, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> f, Args&&... args) {
    Write(Level::Warn, fmt::format(f, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> f, Args&&... args) {
    Write(Level::Error, fmt::format(f, std::forward<Args>(args)...));
  }
  // Writes the entry, flushes every destination and ends the process with
  // exit status 2.
  template <class... Args>
  [[noreturn]] void Panicf(fmt::format_string<Args...> f, Args&&... args) {
    PanicText(fmt::format(f, std::forward<Args>(args)...));
  }

  // Plain entries of one value: the value's text.
  void Warn(const qf::Error& e) { Write(Level::Warn, e.Message()); }
  void Error(const qf::Error& e) { Write(Level::Error, e.Message()); }
  [[noreturn]] void Panic(const qf::Error& e) { PanicText(e.Message()); }

  bool Enabled(Level level) const;
  void Write(Level level, std::string_view text);
  [[noreturn]] void PanicText(std::string_view text);

  spdlog::logger& Sink() const { return *sink_; }

 private:
  std::shared_ptr<spdlog::logger> sink_;
};

// The lowest level a logger writes, as named in its configuration file:
// debug, info, warn, error, dpanic, panic, fatal (or upper case). The three
// highest all mean that only panic entries are written.
struct LevelName {
  Level level = Level::Info;
  bool set = false;
  qf::Error UnmarshalText(std::string_view text);
  bool IsZero() const { return !set; }
};

struct SamplingConfig {
  int Initial = 0;
  int Thereafter = 0;
};

// How the parts of an entry are named and written. An empty key leaves that
// part out of JSON entries.
struct EncoderConfig {
  std::string MessageKey;
  std::string LevelKey;
  std::string TimeKey;
  std::string NameKey;
  std::string CallerKey;
  std::string StacktraceKey;
  std::string LineEnding;
  std::string LevelEncoder;
  std::string TimeEncoder;
  std::string DurationEncoder;
  std::string CallerEncoder;
  std::string NameEncoder;
};

// The logger configuration file.
struct LoggerConfig {
  LevelName Level;
  bool Development = false;
  bool DisableCaller = false;
  bool DisableStacktrace = false;
  std::unique_ptr<SamplingConfig> Sampling;
  std::string Encoding;
  logging::EncoderConfig EncoderConfig;
  std::vector<std::string> OutputPaths;
  std::vector<std::string> ErrorOutputPaths;
  std::map<std::string, boost::json::value> InitialFields;
};

const qf::configuration::Table& ConfigFields(std::type_identity<SamplingConfig>);
const qf::configuration::Table& ConfigFields(std::type_identity<EncoderConfig>);
const qf::configuration::Table& ConfigFields(std::type_identity<LoggerConfig>);

// The development preset: debug and above, console entries, standard error.
LoggerConfig DevelopmentConfig();

// Builds a logger from a configuration: an unknown encoding or a destination
// that cannot be opened fails.
qf::Result<std::unique_ptr<Log>> Build(const LoggerConfig& config);

// Sets up the process logger from the logger configuration file at `path`;
// falls back to the development preset when the file cannot be loaded.
qf::Error InitializeLogger(std::string_view path);

// The process logger. Ends the process (exit status 2) when InitializeLogger
// never succeeded.
Log& Logger();

// Replaces the process logger (set-up and tests).
void SetLogger(std::unique_ptr<Log> log);

// The plain line logger: one line on standard error, local date and time in
// front.
void PlainLine(std::string_view text);

}  // namespace qf::logging
