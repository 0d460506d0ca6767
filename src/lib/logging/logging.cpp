#include "lib/logging/logging.hpp"

#include <atomic>
#include <cstdio>
#include <ctime>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace qf::logging {
namespace {

std::unique_ptr<Log>& ProcessLog() {
  static std::unique_ptr<Log> log;
  return log;
}

spdlog::level::level_enum ToSpdlog(Level level) {
  switch (level) {
    case Level::Debug: return spdlog::level::debug;
    case Level::Info: return spdlog::level::info;
    case Level::Warn: return spdlog::level::warn;
    case Level::Error: return spdlog::level::err;
    case Level::Panic: return spdlog::level::critical;
  }
  return spdlog::level::critical;
}

}  // namespace

Log::Log(std::shared_ptr<spdlog::logger> sink) : sink_(std::move(sink)) {}

bool Log::Enabled(Level level) const { return sink_->should_log(ToSpdlog(level)); }

void Log::Write(Level level, std::string_view text) { sink_->log(ToSpdlog(level), text); }

void Log::PanicText(std::string_view text) {
  sink_->log(spdlog::level::critical, text);
  sink_->flush();
  qf::Fatal(text);
}

Log& Logger() {
  auto& log = ProcessLog();
  if (!log) {
    PlainLine("Initialize Logger first to use Logger");
    qf::Fatal("Initialize Logger first to use Logger");
  }
  return *log;
}

void SetLogger(std::unique_ptr<Log> log) { ProcessLog() = std::move(log); }

void PlainLine(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %.*s\n", stamp, static_cast<int>(text.size()), text.data());
  std::fflush(stderr);
}

}  // namespace qf::logging
