/*
 * Builds the process logger from its configuration file and routes entries to their destinations.
 * InitializeLogger loads the file and hands it to Build, which opens the sinks, puts SamplingSink
 * before them when sampling is asked for, and gives them an EntryFormatter. SetLogger then stores
 * the resulting Log in the one process-wide slot that Logger reads, so it has to run before the
 * first entry. Failures that come before a logger exists go out through PlainLine, straight to
 * standard error.
 */
#include "lib/logging/logging.hpp"

#include <sys/time.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <boost/json/serialize.hpp>
#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "lib/configuration/configuration.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::logging {

using qf::configuration::Field;
using qf::configuration::Table;

namespace {

// The slot is made on first use, so it does not depend on the order of static initialization. It
// is empty until SetLogger, and it has no lock of its own.
std::unique_ptr<Log>& ProcessLog() {
  static std::unique_ptr<Log> log;
  return log;
}

// Panic becomes critical, the level that LevelText turns back into "PANIC" and that SamplingSink
// lets through uncounted.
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

std::string_view LevelText(spdlog::level::level_enum l, bool capital) {
  switch (l) {
    case spdlog::level::trace:
    case spdlog::level::debug: return capital ? "DEBUG" : "debug";
    case spdlog::level::info: return capital ? "INFO" : "info";
    case spdlog::level::warn: return capital ? "WARN" : "warn";
    case spdlog::level::err: return capital ? "ERROR" : "error";
    default: return capital ? "PANIC" : "panic";
  }
}

// Returns the text with its quotes and escapes, so a quote or a line break in a message cannot
// break the JSON object.
std::string JsonQuote(std::string_view s) { return boost::json::serialize(boost::json::string_view(s.data(), s.size())); }

// Entries in the layout the configuration asks for: JSON objects, or
// tab-separated console lines.
class EntryFormatter final : public spdlog::formatter {
 public:
  // `fields` is JSON members already rendered without the outer braces, such as "a":1,"b":2, so
  // that format can splice it into either layout.
  EntryFormatter(bool json, EncoderConfig enc, std::string fields)
      : json_(json), enc_(std::move(enc)), fields_(std::move(fields)) {
    if (enc_.LineEnding.empty()) enc_.LineEnding = "\n";
  }

  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const std::string_view text(msg.payload.data(), msg.payload.size());
    // "capitalColor" gives plain capitals: no colour codes are written.
    const bool capital = enc_.LevelEncoder == "capital" || enc_.LevelEncoder == "capitalColor";
    const std::string when = Time(msg.time);
    std::string out;
    if (json_) {
      out += '{';
      bool first = true;
      // `value` has to be JSON text already. A part with an empty key returns before the comma is
      // written, so leaving one out gives no stray separator.
      auto put = [&](const std::string& key, const std::string& value) {
        if (key.empty()) return;
        if (!first) out += ',';
        first = false;
        out += JsonQuote(key);
        out += ':';
        out += value;
      };
      put(enc_.LevelKey, JsonQuote(LevelText(msg.level, capital)));
      put(enc_.TimeKey, when);
      put(enc_.MessageKey, JsonQuote(text));
      if (!fields_.empty()) {
        // One comma is enough here, as the fields carry their own between them.
        if (!first) out += ',';
        first = false;
        out += fields_;
      }
      out += '}';
    } else {
      // In console lines a key is not printed: it just switches its column on or off. The message
      // has no such switch and is written even when MessageKey is empty.
      if (!enc_.TimeKey.empty()) {
        // Time quotes its dates for JSON; a console line drops the first and last character, while
        // bare numbers pass unchanged.
        out += when.front() == '"' ? when.substr(1, when.size() - 2) : when;
        out += '\t';
      }
      if (!enc_.LevelKey.empty()) {
        out += LevelText(msg.level, capital);
        out += '\t';
      }
      out += text;
      if (!fields_.empty()) {
        out += "\t{";
        out += fields_;
        out += '}';
      }
    }
    out += enc_.LineEnding;
    dest.append(out.data(), out.data() + out.size());
  }

  // spdlog clones the formatter when several sinks share it, so the copy has to carry the layout,
  // the encoder settings and the fields.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<EntryFormatter>(json_, enc_, fields_);
  }

 private:
  // The time part; JSON texts come back quoted, numbers bare.
  std::string Time(spdlog::log_clock::time_point tp) const {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(tp.time_since_epoch()).count();
    const std::string& e = enc_.TimeEncoder;
    // For 1.5 seconds after the epoch, "nanos" gives 1500000000, "millis" 1500 and the fallback at
    // the end 1.5. An unknown name reaches that fallback in JSON entries; console lines take the
    // date form instead.
    if (e == "nanos") return std::to_string(ns);
    if (e == "millis") return fmt::format("{}", static_cast<double>(ns) / 1e6);
    if (e == "iso8601" || e == "ISO8601" || e == "rfc3339" || e == "RFC3339" || e == "rfc3339nano" ||
        e == "RFC3339Nano" || !json_) {
      const std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
      std::tm local{};
      // The reentrant form, because sinks of different destinations may format at the same time
      // and localtime shares one buffer.
      localtime_r(&secs, &local);
      char date[40];
      std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
      char zone[8];
      std::strftime(zone, sizeof zone, "%z", &local);
      std::string frac;
      // Zero padding keeps the place value: 5 ms past the second is .005 here in the default form
      // and .005000000 in the nano form. Plain rfc3339 has no fraction.
      if (e == "rfc3339nano" || e == "RFC3339Nano") frac = fmt::format(".{:09}", ns % 1000000000);
      else if (e != "rfc3339" && e != "RFC3339") frac = fmt::format(".{:03}", (ns / 1000000) % 1000);
      return fmt::format("\"{}{}{}\"", date, frac, zone);
    }
    return fmt::format("{}", static_cast<double>(ns) / 1e9);  // epoch seconds
  }

  bool json_;
  EncoderConfig enc_;
  std::string fields_;
};

// "stdout" and "stderr" are reserved names; anything else is a file path. The _mt sinks lock for
// themselves, so any thread may log.
Result<spdlog::sink_ptr> OpenSink(const std::string& path) {
  if (path == "stdout") return spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  if (path == "stderr") return spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // Opened here first: the file sink would create missing directories, and
  // a destination that does not exist is a configuration mistake.
  if (std::FILE* f = std::fopen(path.c_str(), "a")) {
    // Append mode leaves existing content alone and creates a missing file in an existing
    // directory. The handle was just the test; the sink opens its own.
    std::fclose(f);
  } else {
    return Errorf("couldn't open sink \"{}\": open {}: {}", path, path, util::encoding::SystemReason(errno));
  }
  // The sink reports a failed open by throwing; it is turned into an Error here so that Build's
  // callers see one kind of failure.
  try {
    return spdlog::sink_ptr(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, false));
  } catch (const std::exception& e) {
    return Errorf("couldn't open sink \"{}\": {}", path, e.what());
  }
}

// Thins out repeated entries: within each second, the first `initial`
// entries with the same level and message are written, then every
// `thereafter`-th. Counters live in a fixed table, so memory stays bounded;
// panic entries are always written.
class SamplingSink final : public spdlog::sinks::dist_sink<std::mutex> {
 public:
  // Negative settings become 0 before the cast, which would otherwise make them huge. With both at
  // 0, nothing but panic entries gets through.
  SamplingSink(std::vector<spdlog::sink_ptr> sinks, int initial, int thereafter)
      : dist_sink(std::move(sinks)),
        initial_(static_cast<std::uint64_t>(std::max(initial, 0))),
        thereafter_(static_cast<std::uint64_t>(std::max(thereafter, 0))) {}

 protected:
  // Runs under the mutex of the base sink, so the counters and the tick need no lock of their own.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.level != spdlog::level::critical && !Admit(msg)) return;
    dist_sink::sink_it_(msg);
  }

 private:
  bool Admit(const spdlog::details::log_msg& msg) {
    const auto tick = std::chrono::duration_cast<std::chrono::seconds>(msg.time.time_since_epoch()).count();
    // Any change of second resets the counts, also when the system clock is set back.
    if (tick != tick_) {
      tick_ = tick;
      counts_.fill(0);
    }
    // The level goes into the hash, so the same text at two levels is normally counted apart.
    // Different messages that land in one cell share its count, and one may then be thinned out
    // because of the other.
    std::uint64_t h = 1469598103934665603ULL ^ static_cast<std::uint64_t>(msg.level);
    for (char c : std::string_view(msg.payload.data(), msg.payload.size())) {
      h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
    }
    const std::uint64_t n = ++counts_[h % counts_.size()];
    if (n <= initial_) return true;
    // With initial 2 and thereafter 3, entries 1, 2, 5 and 8 of a second pass. A thereafter of 0
    // drops all past the initial ones, and testing it first avoids a division by zero.
    return thereafter_ > 0 && (n - initial_) % thereafter_ == 0;
  }

  std::uint64_t initial_;
  std::uint64_t thereafter_;
  std::int64_t tick_ = -1;
  std::array<std::uint64_t, 4096> counts_{};
};

const Error& ErrNoEncoding() {
  static const Error e = Error::New("no encoder name specified");
  return e;
}

}  // namespace

// Takes a name all in lower or all in upper case; "Info" is refused. On failure `level` and `set`
// keep their values.
Error LevelName::UnmarshalText(std::string_view text) {
  struct Name {
    std::string_view lower, upper;
    Level level;
  };
  static const Name names[] = {
      {"debug", "DEBUG", Level::Debug}, {"info", "INFO", Level::Info},      {"warn", "WARN", Level::Warn},
      {"error", "ERROR", Level::Error}, {"dpanic", "DPANIC", Level::Panic}, {"panic", "PANIC", Level::Panic},
      {"fatal", "FATAL", Level::Panic},
  };
  for (const auto& n : names) {
    if (text == n.lower || text == n.upper) {
      level = n.level;
      // Tells a level that was given from the default; Build ignores `level` without it.
      set = true;
      return {};
    }
  }
  return Errorf("unrecognized level: \"{}\"", text);
}

// The empty tag argument picks the overload by type, so no configuration object is needed. The
// table is built on the first call and shared after that.
const Table& ConfigFields(std::type_identity<SamplingConfig>) {
  static const Table t = Table::Of<SamplingConfig>("SamplingConfig", {
      Field::Member<&SamplingConfig::Initial>("Initial", "initial", {.yaml = "initial"}),
      Field::Member<&SamplingConfig::Thereafter>("Thereafter", "thereafter", {.yaml = "thereafter"}),
  });
  return t;
}

const Table& ConfigFields(std::type_identity<EncoderConfig>) {
  static const Table t = Table::Of<EncoderConfig>("EncoderConfig", {
      Field::Member<&EncoderConfig::MessageKey>("MessageKey", "messageKey", {.yaml = "messageKey"}),
      Field::Member<&EncoderConfig::LevelKey>("LevelKey", "levelKey", {.yaml = "levelKey"}),
      Field::Member<&EncoderConfig::TimeKey>("TimeKey", "timeKey", {.yaml = "timeKey"}),
      Field::Member<&EncoderConfig::NameKey>("NameKey", "nameKey", {.yaml = "nameKey"}),
      Field::Member<&EncoderConfig::CallerKey>("CallerKey", "callerKey", {.yaml = "callerKey"}),
      Field::Member<&EncoderConfig::StacktraceKey>("StacktraceKey", "stacktraceKey", {.yaml = "stacktraceKey"}),
      Field::Member<&EncoderConfig::LineEnding>("LineEnding", "lineEnding", {.yaml = "lineEnding"}),
      Field::Member<&EncoderConfig::LevelEncoder>("LevelEncoder", "levelEncoder", {.yaml = "levelEncoder"}),
      Field::Member<&EncoderConfig::TimeEncoder>("TimeEncoder", "timeEncoder", {.yaml = "timeEncoder"}),
      Field::Member<&EncoderConfig::DurationEncoder>("DurationEncoder", "durationEncoder",
                                                     {.yaml = "durationEncoder"}),
      Field::Member<&EncoderConfig::CallerEncoder>("CallerEncoder", "callerEncoder", {.yaml = "callerEncoder"}),
      Field::Member<&EncoderConfig::NameEncoder>("NameEncoder", "nameEncoder", {.yaml = "nameEncoder"}),
  });
  return t;
}

const Table& ConfigFields(std::type_identity<LoggerConfig>) {
  static const Table t = Table::Of<LoggerConfig>("Config", {
      Field::Member<&LoggerConfig::Level>("Level", "level", {.yaml = "level"}),
      Field::Member<&LoggerConfig::Development>("Development", "development", {.yaml = "development"}),
      Field::Member<&LoggerConfig::DisableCaller>("DisableCaller", "disableCaller", {.yaml = "disableCaller"}),
      Field::Member<&LoggerConfig::DisableStacktrace>("DisableStacktrace", "disableStacktrace",
                                                      {.yaml = "disableStacktrace"}),
      Field::Member<&LoggerConfig::Sampling>("Sampling", "sampling", {.yaml = "sampling"}),
      Field::Member<&LoggerConfig::Encoding>("Encoding", "encoding", {.yaml = "encoding"}),
      Field::Member<&LoggerConfig::EncoderConfig>("EncoderConfig", "encoderConfig", {.yaml = "encoderConfig"}),
      Field::Member<&LoggerConfig::OutputPaths>("OutputPaths", "outputPaths", {.yaml = "outputPaths"}),
      Field::Member<&LoggerConfig::ErrorOutputPaths>("ErrorOutputPaths", "errorOutputPaths",
                                                     {.yaml = "errorOutputPaths"}),
      Field::Member<&LoggerConfig::InitialFields>("InitialFields", "initialFields", {.yaml = "initialFields"}),
  });
  return t;
}

// Sampling stays null, so no entry is thinned out, and the empty LineEnding becomes a newline in
// EntryFormatter.
LoggerConfig DevelopmentConfig() {
  LoggerConfig c;
  c.Level.level = Level::Debug;
  // Without this, Build would fall back to info and drop the debug entries.
  c.Level.set = true;
  c.Development = true;
  c.Encoding = "console";
  c.EncoderConfig.TimeKey = "T";
  c.EncoderConfig.LevelKey = "L";
  c.EncoderConfig.NameKey = "N";
  c.EncoderConfig.CallerKey = "C";
  c.EncoderConfig.MessageKey = "M";
  c.EncoderConfig.StacktraceKey = "S";
  c.EncoderConfig.LevelEncoder = "capital";
  c.EncoderConfig.TimeEncoder = "iso8601";
  c.OutputPaths = {"stderr"};
  c.ErrorOutputPaths = {"stderr"};
  return c;
}

Result<std::unique_ptr<Log>> Build(const LoggerConfig& config) {
  // The encoding is checked before any destination is opened, so a wrong name leaves no new files
  // behind.
  bool json = false;
  if (config.Encoding == "json") json = true;
  else if (config.Encoding == "console") json = false;
  else if (config.Encoding.empty()) return ErrNoEncoding();
  else return Errorf("no encoder registered for name \"{}\"", config.Encoding);

  std::vector<spdlog::sink_ptr> sinks;
  // One destination that fails to open fails the whole build. An empty list is accepted and gives
  // a logger that writes nowhere.
  for (const auto& p : config.OutputPaths) {
    auto s = OpenSink(p);
    if (!s) return s.error();
    sinks.push_back(*s);
  }
  std::vector<spdlog::sink_ptr> errSinks;
  for (const auto& p : config.ErrorOutputPaths) {
    auto s = OpenSink(p);
    if (!s) return s.error();
    errSinks.push_back(*s);
  }

  std::string fields;
  // The fields do not change later, so they are rendered once here, in key order, rather than for
  // each entry.
  for (const auto& [k, v] : config.InitialFields) {
    if (!fields.empty()) fields += ',';
    fields += JsonQuote(k);
    fields += ':';
    fields += boost::json::serialize(v);
  }

  if (config.Sampling) {
    // All destinations go behind one sampler, so an entry is counted once and reaches either all
    // of them or none.
    sinks = {std::make_shared<SamplingSink>(std::move(sinks), config.Sampling->Initial, config.Sampling->Thereafter)};
  }
  auto logger = std::make_shared<spdlog::logger>("", sinks.begin(), sinks.end());
  // Set after the sinks are in place: the logger passes the formatter to its sinks, and the
  // sampler passes it on to the ones behind it.
  logger->set_formatter(std::make_unique<EntryFormatter>(json, config.EncoderConfig, fields));
  logger->set_level(ToSpdlog(config.Level.set ? config.Level.level : Level::Info));
  // Entries are written as they come: a crash must not lose the last lines.
  logger->flush_on(spdlog::level::trace);
  // The logger's own failures (a destination that stops taking writes) go
  // to the error destinations.
  for (const auto& s : errSinks) s->set_pattern("%Y-%m-%dT%H:%M:%S.%e%z\tlogger error: %v");
  // The handler holds its own references to the sinks, so they live as long as the logger. It
  // writes to them directly, not through the logger, so a failure here does not call the handler
  // again.
  logger->set_error_handler([errSinks](const std::string& what) {
    for (const auto& s : errSinks) {
      // A throwing sink must not keep the message from the next one, and there is nowhere left to
      // report it.
      try {
        s->log(spdlog::details::log_msg(spdlog::source_loc{}, "", spdlog::level::err, what));
        s->flush();
      } catch (...) {
      }
    }
  });
  return std::make_unique<Log>(std::move(logger));
}

Log::Log(std::shared_ptr<spdlog::logger> sink) : sink_(std::move(sink)) {}

// Tells about the level alone; sampling may still drop the entry. Debugf and its siblings format
// before the level is checked, so ask here first when the arguments are costly.
bool Log::Enabled(Level level) const { return sink_->should_log(ToSpdlog(level)); }

// `text` is finished text: braces in it are not read as placeholders.
void Log::Write(Level level, std::string_view text) { sink_->log(ToSpdlog(level), text); }

namespace {

// A fatal error at panic level is a failure the process cannot go on
// from, not a fault of the program: it ends with exit status 2 and its
// text on standard error, without the abort and core file of qf::Fatal.
[[noreturn]] void endProcess(std::string_view text) {
  // The length is passed along because a string_view need not end in a null character.
  std::fprintf(stderr, "fatal error: %.*s\n", static_cast<int>(text.size()), text.data());
  // Flushes all open C output streams, since _Exit need not do it.
  std::fflush(nullptr);
  // Other threads still run: nothing is torn down on the way out.
  std::_Exit(2);
}

}  // namespace

void Log::PanicText(std::string_view text) {
  // Critical is the highest level ToSpdlog gives, so no configured level filters this entry out.
  // The text also goes to standard error in endProcess, and so shows twice there when stderr is a
  // destination.
  sink_->log(spdlog::level::critical, text);
  sink_->flush();
  endProcess(text);
}

Error InitializeLogger(std::string_view path) {
  LoggerConfig config;
  qf::configuration::Loader loader;
  // Only a file that fails to load leads to the development preset. One that loads but cannot be
  // built returns its error below and leaves the slot as it was.
  if (Error err = loader.Load(config, {std::string(path)})) {
    PlainLine("Loading of logger config has been failed [" + err.Message() + "]");
    auto dev = Build(DevelopmentConfig());
    if (!dev) return dev.error();
    SetLogger(std::move(*dev));
    Logger().Infof("Logger has been initialized as development mode");
    return {};
  }
  auto log = Build(config);
  if (!log) return log.error();
  SetLogger(std::move(*log));
  // Keys that match nothing are ignored; the logger they belong to tells of them.
  for (const auto& warning : loader.Warnings()) Logger().Warnf("{}", warning);
  return {};
}

// The reference is good until SetLogger replaces the logger, so callers should not keep it across
// that.
Log& Logger() {
  auto& log = ProcessLog();
  if (!log) {
    PlainLine("Initialize Logger first to use Logger");
    endProcess("Initialize Logger first to use Logger");
  }
  return *log;
}

// Destroys the former Log. As the slot is not locked, no other thread may be logging meanwhile.
void SetLogger(std::unique_ptr<Log> log) { ProcessLog() = std::move(log); }

// Needs no process logger, so it also works before InitializeLogger and when that fails.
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
