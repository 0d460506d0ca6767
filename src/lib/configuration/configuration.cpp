/*
 * Fills one record in two passes. The files found are decoded into it one after another, each
 * parsed to a node by its extension or, failing that, by trial; then a recursive walk over the
 * field table applies variables, defaults and required checks. The walk has to come last, so that
 * a variable overrides the files and a default fills just what is still zero. An error ends the
 * load and leaves the record as far as it got.
 */
#include "lib/configuration/configuration.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "lib/configuration/util.hpp"
#include "lib/util/encoding/ascii.hpp"
#include "lib/util/encoding/json/node.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::configuration {
namespace {

const Error& ErrNotStruct() {
  static const Error e = Error::New("invalid config, should be struct");
  return e;
}
const Error& ErrDecode() {
  static const Error e = Error::New("failed to decode config");
  return e;
}

// An empty part keeps its separator: "" and "Port" joined with "_" give "_Port", which is what a
// walk started with an empty prefix looks up.
std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Dereferences the target's table unchecked, so the caller tests the target first. Text that does
// not parse returns before the record is touched.
Error Decode(Target target, Format format, std::string_view data, std::vector<std::string>* unknown) {
  Result<Node> node = format == Format::JSON ? util::encoding::json::ParseNode(data) : format == Format::YAML ? ParseYaml(data) : ParseToml(data);
  if (!node) return node.error();
  return DecodeRecord(*target.table, target.record, *node, DecodeCtx{format, "", unknown});
}

// Decodes YAML text (an environment value or a default) into one field.
Error DecodeYamlInto(const Field& f, void* addr, std::string_view text, std::vector<std::string>* unknown = nullptr) {
  Result<Node> node = ParseYaml(text);
  if (!node) return node.error();
  return f.codec->Decode(addr, *node, DecodeCtx{Format::YAML, f.name, unknown});
}

// Told once: the working directory's copy and the configuration
// directory's may be the same file, decoded twice.
void Warn(std::vector<std::string>* warnings, std::string text) {
  if (warnings && std::find(warnings->begin(), warnings->end(), text) == warnings->end()) {
    warnings->push_back(std::move(text));
  }
}

void WarnUnknown(const std::vector<std::string>& keys, std::string_view source, std::vector<std::string>* warnings) {
  for (const auto& key : keys) Warn(warnings, fmt::format("Config: unknown key {} in {}", util::encoding::Quote(key), source));
}

// Where the walk over the fields is: the declared names along the path (the
// long variable names) and the JSON keys along it (the short ones).
struct Walk {
  std::vector<std::string> names;
  std::vector<std::string> keys;
  std::vector<std::string>* warnings;

  // The walk for the level below f. Under an embedded field that is not also anonymous the two
  // paths part: its name joins the long one, while the short one stays as it was.
  Walk Into(const Field& f) const {
    Walk w{getPrefixForStruct(names, f), keys, warnings};
    if (!f.embedded) w.keys.push_back(f.key);  // JSON merges embedded levels
    return w;
  }
  // A list element is a level of its own in both paths: under prefix APP, field Port of the first
  // element of Servers is looked up as APP_Servers_0_Port.
  Walk Index(std::size_t i) const {
    Walk w = *this;
    w.names.push_back(std::to_string(i));
    w.keys.push_back(std::to_string(i));
    return w;
  }
};

// The names a field's variable is looked up under, in order.
std::vector<std::string> VariableNames(const Walk& w, const Field& f) {
  if (!f.opts.env.empty()) return {std::string(f.opts.env)};
  auto names = w.names;
  names.push_back(f.name);
  // With prefix App, field MaxConns and key max_conns, the names are App_MaxConns, APP_MAXCONNS
  // and APP_MAX_CONNS. A key maxconns would give the second name again, so nothing is added.
  std::vector<std::string> out{Join(names, "_")};
  out.push_back(util::encoding::UpperASCII(out.back()));
  if (!f.embedded) {
    auto keys = w.keys;
    keys.push_back(f.key);
    std::string brief = util::encoding::UpperASCII(Join(keys, "_"));
    if (brief != out.back()) out.push_back(std::move(brief));
  }
  return out;
}

// Applies the first variable of the field that is set (empty counts as
// unset) and warns of any later one that says something else.
Error ApplyVariable(const Walk& w, const Field& f, void* addr) {
  const char* used = nullptr;
  std::string usedName;
  for (const auto& name : VariableNames(w, f)) {
    const char* value = std::getenv(name.c_str());
    if (!value || !*value) continue;
    // After a hit the loop runs on just to compare. It compares contents, so a name listed twice,
    // as when the long form is already upper case, raises no warning.
    if (used) {
      if (std::string_view(value) != used) {
        Warn(w.warnings, fmt::format("Config: {} and {} are both set; {} is used", usedName, name, usedName));
      }
      continue;
    }
    std::vector<std::string> unknown;
    if (auto err = DecodeYamlInto(f, addr, value, &unknown)) return Errorf("{}: {}", name, err);
    WarnUnknown(unknown, name, w.warnings);
    used = value;
    usedName = name;
  }
  return {};
}

Error WalkTags(Target target, const Walk& w) {
  if (!target.table || !target.record) return ErrNotStruct();
  for (const auto& f : target.table->Fields()) {
    void* addr = f.addr(target.record);
    if (auto err = ApplyVariable(w, f, addr)) return err;
    // Zero counts as not given, whatever wrote it: where the codec takes 0 for zero, a file saying
    // 0 for a field with default 8080 ends with 8080. A field with a default never reaches the
    // required check.
    if (f.codec->IsZero(addr)) {
      if (!f.opts.def.empty()) {
        if (auto err = DecodeYamlInto(f, addr, f.opts.def)) return err;
      } else if (f.opts.required) {
        return Errorf("Field[{}] is required", f.name);
      }
    }
    // Descends after the field's own variable and default, so a section or list that one of them
    // has just filled is walked too.
    if (const Table* rt = f.codec->RecordTable()) {
      void* rec = f.codec->Deref(addr);
      if (!rec) continue;  // an absent section is not visited
      if (auto err = WalkTags(Target{rt, rec}, w.Into(f))) return err;
    } else if (const Table* et = f.codec->ElementTable()) {
      const Walk base = w.Into(f);
      // Indexed variables reach just the elements that exist: with two in the list, names with
      // index 2 are not looked up and cannot append a third.
      for (std::size_t i = 0; i < f.codec->Len(addr); ++i) {
        if (auto err = WalkTags(Target{et, f.codec->Element(addr, i)}, base.Index(i))) return err;
      }
    }
  }
  return {};
}

}  // namespace

Error Loader::SetConfigPath(std::string_view path) {
  if (path.empty()) return {};
  auto abs = ABSPathify(path);
  if (!abs) return abs.error();
  configPath_ = std::move(*abs);
  return {};
}

void Loader::SetEnvPrefix(std::string_view prefix) {
  if (!prefix.empty()) envPrefix_ = std::string(prefix);
}

std::string Loader::getENVPrefix() const {
  if (!envPrefix_.empty()) return envPrefix_;
  const char* v = std::getenv("CONFIG_ENV_PREFIX");
  return v ? v : "";
}

std::vector<std::string> Loader::getConfigFiles(const std::vector<std::string>& names,
                                                std::vector<std::string>* problems) const {
  std::vector<std::string> found;
  auto look = [&](const std::string& name) {
    auto p = ABSPathify(name);
    if (!p) return;
    auto regular = IsRegularFile(*p);
    if (regular && *regular) {
      found.push_back(*p);
    } else if (!regular && problems &&
               std::find(problems->begin(), problems->end(), regular.error().Message()) == problems->end()) {
      problems->push_back(regular.error().Message());
    }
  };
  // The order found is the order of decoding. For a.yml and b.yml present in both places it is a,
  // b, then the configuration directory's a and b, decoded over the first two.
  for (const auto& name : names) look(name);
  for (const auto& name : names) look(JoinPath(configPath_, name));
  return found;
}

Error Loader::Load(Target target, const std::vector<std::string>& names) {
  warnings_.clear();
  std::vector<std::string> problems;
  const auto files = getConfigFiles(names, &problems);
  // Having no file is an error even where variables and defaults could fill the record, as the
  // walk is not reached.
  if (files.empty()) {
    // A folder that could not be looked into is why, more often than not.
    std::string why;
    for (const auto& p : problems) why += "; " + p;
    return Errorf("Config: have no config files in [[{}]]{}", Join(names, " "), why);
  }
  for (const auto& f : files) {
    if (auto err = unmarshalFile(target, f, &warnings_)) return err;
  }
  return unmarshalTags(target, {getENVPrefix()}, &warnings_);
}

Error Loader::LoadReader(Target target, std::string_view ext, std::istream& reader) {
  // Straight from the buffer: a stream that fails part-way must still hand
  // over what it delivered, which istream::read would drop.
  std::string data;
  std::streambuf* sb = reader.rdbuf();
  char buf[4096];
  try {
    while (sb) {
      // Copies what is buffered in chunks: 10000 bytes go as 4096, 4096 and 1808. With nothing
      // known to be buffered, sbumpc fetches one character, and the refill behind it usually lets
      // the next round copy in bulk.
      const std::streamsize avail = sb->in_avail();
      if (avail > 0) {
        data.append(buf, static_cast<std::size_t>(sb->sgetn(buf, std::min<std::streamsize>(avail, sizeof buf))));
        continue;
      }
      const int c = sb->sbumpc();
      if (c == std::char_traits<char>::eof()) break;
      data.push_back(static_cast<char>(c));
    }
  } catch (...) {
    // setstate itself throws when the stream's exception mask has badbit; swallowing that lets the
    // bytes read so far reach the decoder.
    try {
      reader.setstate(std::ios::badbit);
    } catch (...) {
    }
  }
  return unmarshalData(target, ext, data);
}

Loader& Default() {
  static Loader loader;
  return loader;
}

Error SetConfigPath(std::string_view path) { return Default().SetConfigPath(path); }

Error unmarshalFile(Target target, const std::string& path, std::vector<std::string>* warnings) {
  auto data = ReadFile(path);
  if (!data) return data.error();  // names the file already
  std::vector<std::string> unknown;
  Error err = unmarshalData(target, Extension(path), *data, &unknown);
  // Comes before the error check, so unknown keys collected before a decode failed are still told.
  WarnUnknown(unknown, path, warnings);
  if (err) return Errorf("{}: {}", path, err);
  return {};
}

Error unmarshalData(Target target, std::string_view ext, std::string_view data, std::vector<std::string>* unknownKeys) {
  if (!target.table || !target.record) return ErrNotStruct();
  if (ext == ".json") return Decode(target, Format::JSON, data, unknownKeys);
  if (ext == ".yml" || ext == ".yaml") return Decode(target, Format::YAML, data, unknownKeys);
  if (ext == ".toml") return Decode(target, Format::TOML, data, unknownKeys);
  // YAML is tried last because it accepts nearly all JSON and much plain text, and would claim
  // input meant for the others.
  for (Format f : {Format::TOML, Format::JSON, Format::YAML}) {
    // Only the decoder that succeeds tells of unknown keys.
    std::vector<std::string> unknown;
    if (!Decode(target, f, data, &unknown)) {
      if (unknownKeys) unknownKeys->insert(unknownKeys->end(), unknown.begin(), unknown.end());
      return {};
    }
  }
  return ErrDecode();
}

std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes, const Field& field) {
  if (field.embedded && field.opts.anonymous) return prefixes;
  auto out = prefixes;
  out.push_back(field.name);
  return out;
}

// Both paths start from the same prefixes, so the prefix leads the short names too, upper-cased
// there.
Error unmarshalTags(Target target, const std::vector<std::string>& prefixes, std::vector<std::string>* warnings) {
  return WalkTags(target, Walk{prefixes, prefixes, warnings});
}

}  // namespace qf::configuration
