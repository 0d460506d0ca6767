#pragma once
// The process logger: one levelled logger for the whole process, set up once
// at start by InitializeLogger and reached everywhere through Logger().
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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
  // Writes the entry, flushes every destination and ends the process.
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

// Sets up the process logger from the logger configuration file at `path`;
// falls back to the development preset when the file cannot be loaded.
qf::Error InitializeLogger(std::string_view path);

// The process logger. Ends the process when InitializeLogger never succeeded.
Log& Logger();

// Replaces the process logger (set-up and tests).
void SetLogger(std::unique_ptr<Log> log);

// The plain line logger: one line on standard error, local date and time in
// front.
void PlainLine(std::string_view text);

}  // namespace qf::logging
