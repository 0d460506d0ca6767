#include "lib/configuration/configuration.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include <fmt/format.h>

#include "lib/configuration/util.hpp"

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

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

Error Decode(Target target, Format format, std::string_view data) {
  Result<Node> node = format == Format::JSON ? ParseJson(data) : format == Format::YAML ? ParseYaml(data) : ParseToml(data);
  if (!node) return node.error();
  return DecodeRecord(*target.table, target.record, *node, DecodeCtx{format, ""});
}

// Decodes YAML text (an environment value or a default) into one field.
Error DecodeYamlInto(const Field& f, void* addr, std::string_view text) {
  Result<Node> node = ParseYaml(text);
  if (!node) return node.error();
  return f.codec->Decode(addr, *node, DecodeCtx{Format::YAML, f.name});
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

std::vector<std::string> Loader::getConfigFiles(const std::vector<std::string>& names) const {
  std::vector<std::string> found;
  for (const auto& name : names) {
    auto p = ABSPathify(name);
    if (p && Exists(*p)) found.push_back(*p);
  }
  for (const auto& name : names) {
    auto p = ABSPathify(JoinPath(configPath_, name));
    if (p && Exists(*p)) found.push_back(*p);
  }
  return found;
}

Error Loader::Load(Target target, const std::vector<std::string>& names) {
  const auto files = getConfigFiles(names);
  if (files.empty()) return Errorf("Config: have no config files in [[{}]]", Join(names, " "));
  for (const auto& f : files) {
    if (auto err = unmarshalFile(target, f)) return err;
  }
  return unmarshalTags(target, {getENVPrefix()});
}

Error Loader::LoadReader(Target target, std::string_view ext, std::istream& reader) {
  // Straight from the buffer: a stream that fails part-way must still hand
  // over what it delivered, which istream::read would drop.
  std::string data;
  std::streambuf* sb = reader.rdbuf();
  char buf[4096];
  try {
    while (sb) {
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

Error unmarshalFile(Target target, const std::string& path) {
  auto data = ReadFile(path);
  if (!data) return data.error();
  return unmarshalData(target, Extension(path), *data);
}

Error unmarshalData(Target target, std::string_view ext, std::string_view data) {
  if (!target.table || !target.record) return ErrNotStruct();
  if (ext == ".json") return Decode(target, Format::JSON, data);
  if (ext == ".yml" || ext == ".yaml") return Decode(target, Format::YAML, data);
  if (ext == ".toml") return Decode(target, Format::TOML, data);
  for (Format f : {Format::TOML, Format::JSON, Format::YAML}) {
    if (!Decode(target, f, data)) return {};
  }
  return ErrDecode();
}

std::vector<std::string> getPrefixForStruct(const std::vector<std::string>& prefixes, const Field& field) {
  if (field.embedded && field.opts.anonymous) return prefixes;
  auto out = prefixes;
  out.push_back(field.name);
  return out;
}

Error unmarshalTags(Target target, const std::vector<std::string>& prefixes) {
  if (!target.table || !target.record) return ErrNotStruct();
  for (const auto& f : target.table->Fields()) {
    void* addr = f.addr(target.record);
    std::vector<std::string> names;
    if (!f.opts.env.empty()) {
      names.emplace_back(f.opts.env);
    } else {
      auto parts = prefixes;
      parts.push_back(f.name);
      names.push_back(Join(parts, "_"));
      names.push_back(Upper(names.back()));
    }
    for (const auto& name : names) {
      const char* value = std::getenv(name.c_str());
      if (!value || !*value) continue;  // empty counts as unset
      if (auto err = DecodeYamlInto(f, addr, value)) return err;
      break;
    }
    if (f.codec->IsZero(addr)) {
      if (!f.opts.def.empty()) {
        if (auto err = DecodeYamlInto(f, addr, f.opts.def)) return err;
      } else if (f.opts.required) {
        return Errorf("Field[{}] is required", f.name);
      }
    }
    if (const Table* rt = f.codec->RecordTable()) {
      void* rec = f.codec->Deref(addr);
      if (!rec) continue;  // an absent section is not visited
      if (auto err = unmarshalTags(Target{rt, rec}, getPrefixForStruct(prefixes, f))) return err;
    } else if (const Table* et = f.codec->ElementTable()) {
      const auto base = getPrefixForStruct(prefixes, f);
      for (std::size_t i = 0; i < f.codec->Len(addr); ++i) {
        auto p = base;
        p.push_back(std::to_string(i));
        if (auto err = unmarshalTags(Target{et, f.codec->Element(addr, i)}, p)) return err;
      }
    }
  }
  return {};
}

}  // namespace qf::configuration
