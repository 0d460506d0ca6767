#pragma once
// The configuration loader: fills a record from configuration files found by
// name (working directory first, then the configuration directory) and then
// applies environment variables, defaults and required checks from the
// record's field table. It logs nothing itself (the logger is configured
// through it): what the caller should warn of is kept in Warnings().
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "lib/configuration/fields.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::configuration {

// The loader reads files and variables into nodes; the record layer decodes
// nodes into records.
using util::record::DecodeCtx;
using util::record::DecodeRecord;
using util::record::Format;
using util::record::Node;

// A record to fill, seen through its table. A null record is not a record.
struct Target {
  const Table* table = nullptr;
  void* record = nullptr;

  template <Record R>
  static Target Of(R& r) {
    return {&TableOf<R>(), &r};
  }
  template <Record R>
  static Target Of(std::unique_ptr<R>& r) {
    return {&TableOf<R>(), r.get()};
  }
  template <Record R>
  static Target Of(std::shared_ptr<R>& r) {
    return {&TableOf<R>(), r.get()};
  }
};

class Configuration {
 public:
  virtual ~Configuration() = default;
  virtual Error Load(Target target, const std::vector<std::string>& names) = 0;
  // Decodes what the reader yields as if it came from a file with extension
  // `ext`; a read failure part-way decodes what was read. No tags applied.
  virtual Error LoadReader(Target target, std::string_view ext, std::istream& reader) = 0;
  virtual Error SetConfigPath(std::string_view path) = 0;
  virtual void SetEnvPrefix(std::string_view prefix) = 0;
};

// A loader instance: its configuration directory and variable prefix.
class Loader final : public Configuration {
 public:
  Error Load(Target target, const std::vector<std::string>& names) override;
  Error LoadReader(Target target, std::string_view ext, std::istream& reader) override;
  Error SetConfigPath(std::string_view path) override;
  void SetEnvPrefix(std::string_view prefix) override;

  template <class R>
  Error Load(R& record, const std::vector<std::string>& names) {
    return Load(Target::Of(record), names);
  }
  template <class R>
  Error LoadReader(R& record, std::string_view ext, std::istream& reader) {
    return LoadReader(Target::Of(record), ext, reader);
  }

  const std::string& ConfigPath() const { return configPath_; }
  const std::string& EnvPrefix() const { return envPrefix_; }

  // What the last Load found worth a warning, one text each: keys that match
  // no field ("Config: unknown key "a.b" in /etc/x/config.json"), a setting
  // given under two variable names.
  const std::vector<std::string>& Warnings() const { return warnings_; }

  // Internal steps, public for tests. `problems` gets the folders that could
  // not be looked into.
  std::vector<std::string> getConfigFiles(const std::vector<std::string>& names,
                                          std::vector<std::string>* problems = nullptr) const;
  std::string getENVPrefix() const;

 private:
  std::string configPath_;
  std::string envPrefix_;
  std::vector<std::string> warnings_;
};

// The process-wide default instance and its module-level operations.
Loader& Default();
Error SetConfigPath(std::string_view path);
template <class R>
Error Load(R& record, const std::vector<std::string>& names) {
  return Default().Load(Target::Of(record), names);
}

// Decoding steps, usable on their own. A file's decoding error names the
// file; `warnings` gets its unknown keys. `unknownKeys` gets the paths of the
// keys that matched no field.
Error unmarshalFile(Target target, const std::string& path, std::vector<std::string>* warnings = nullptr);
Error unmarshalData(Target target, std::string_view ext, std::string_view data,
                    std::vector<std::string>* unknownKeys = nullptr);
// Environment variables, defaults and required checks. A field is looked up
// under the declared names along its path (mixed case, then upper case) and
// then under the short name, the upper-cased JSON keys along its path, which
// embedded levels add nothing to (PREFIX_SECTION_KEY). The first
// name set wins; `warnings` hears of a later one set to something else. A
// value that does not decode is an error naming its variable.
Error unmarshalTags(Target target, const std::vector<std::string>& prefixes,
                    std::vector<std::string>* warnings = nullptr);
std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes, const Field& field);

// Parses YAML text into a node (the form environment values and defaults
// take); a syntax error is returned. JSON text is parsed by
// util::encoding::json::ParseNode.
Result<Node> ParseYaml(std::string_view text);
Result<Node> ParseToml(std::string_view text);

}  // namespace qf::configuration
