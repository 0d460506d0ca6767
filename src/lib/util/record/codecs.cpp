// Decoding of the plain kinds and of records from the common node shape.
#include "lib/util/record/record.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/util/encoding/ascii.hpp"
#include "lib/util/encoding/duration.hpp"

namespace qf::util::record {
namespace {

// Starts the error texts built in this file; the empty result is for a value outside the
// enumerators.
std::string_view Prefix(Format f) {
  switch (f) {
    case Format::JSON: return "json: ";
    case Format::YAML: return "yaml: ";
    case Format::TOML: return "toml: ";
  }
  return "";
}

// How each format names the kind of a node in its error texts.
std::string Describe(const Node& n, Format f) {
  using T = Node::Type;
  // YAML names the tag and quotes the source text, so an integer node written 42 becomes !!int
  // `42`. Sequences and maps return early with the tag alone, as they have no single text to
  // quote.
  if (f == Format::YAML) {
    const char* tag = "!!str";
    switch (n.type) {
      case T::Null: tag = "!!null"; break;
      case T::Bool: tag = "!!bool"; break;
      case T::Int:
      case T::Uint: tag = "!!int"; break;
      case T::Float: tag = "!!float"; break;
      case T::String:
      case T::Other: tag = "!!str"; break;
      case T::Seq: return "!!seq";
      case T::Map: return "!!map";
    }
    return fmt::format("{} `{}`", tag, n.text);
  }
  // JSON and TOML share this switch but not their words: JSON has one number kind and shows its
  // text, while TOML tells float from integer and calls a map a table.
  switch (n.type) {
    case T::Null: return "null";
    case T::Bool: return f == Format::JSON ? "bool" : "boolean";
    case T::Int:
    case T::Uint:
    case T::Float: return f == Format::JSON ? "number " + n.text : (n.type == T::Float ? "float" : "integer");
    case T::String: return "string";
    case T::Seq: return "array";
    case T::Map: return f == Format::JSON ? "object" : "table";
    case T::Other: return "date-time";
  }
  return "value";
}

// Null and Other count as scalars too, so code that treats null differently has to test for it
// first.
bool IsScalar(const Node& n) { return n.type != Node::Type::Seq && n.type != Node::Type::Map; }

// YAML accepts any scalar and keeps its source text, so an unquoted 0123 arrives as "0123" with
// its leading zero. JSON and TOML accept only strings.
class StringCodecT : public Codec {
 public:
  std::string_view TypeName() const override { return "string"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    auto& s = *static_cast<std::string*>(field);
    if (node.type == Node::Type::Null) {
      // A YAML null empties the string; in JSON and TOML null leaves the earlier value, such as
      // one set before decoding.
      if (ctx.format == Format::YAML) s.clear();
      return {};
    }
    if (node.type == Node::Type::String || (ctx.format == Format::YAML && IsScalar(node))) {
      s = node.text;
      return {};
    }
    return typeError(node, ctx);
  }
  bool IsZero(const void* field) const override { return static_cast<const std::string*>(field)->empty(); }
  boost::json::value ToJSON(const void* field) const override {
    return boost::json::string(*static_cast<const std::string*>(field));
  }

 protected:
  // The hook through which Decode reports a mismatch, so a subclass can change the error text
  // without repeating the decoding rules.
  virtual Error typeError(const Node& node, const DecodeCtx& ctx) const { return TypeError(node, ctx, TypeName()); }
};

// A password written as a JSON number would show in the text above.
class SecretStringCodecT final : public StringCodecT {
 protected:
  // Only the node's type is carried over, so Describe has no value to print: a JSON number gives
  // "number (not shown)". YAML scalars do not get here, since Decode accepts them as text.
  Error typeError(const Node& node, const DecodeCtx& ctx) const override {
    Node kind;
    kind.type = node.type;
    kind.text = "(not shown)";
    return TypeError(kind, ctx, TypeName());
  }
};

// Only real booleans are accepted: the quoted string "true" is a type error in all three formats.
// Null follows the string rule, setting false in YAML and changing nothing elsewhere.
class BoolCodecT final : public Codec {
 public:
  std::string_view TypeName() const override { return "bool"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    auto& b = *static_cast<bool*>(field);
    if (node.type == Node::Type::Null) {
      if (ctx.format == Format::YAML) b = false;
      return {};
    }
    if (node.type != Node::Type::Bool) return TypeError(node, ctx, TypeName());
    b = node.b;
    return {};
  }
  bool IsZero(const void* field) const override { return !*static_cast<const bool*>(field); }
  boost::json::value ToJSON(const void* field) const override { return *static_cast<const bool*>(field); }
};

// Null leaves the field alone in every format, YAML included, unlike strings and booleans.
// Integers are converted, and those beyond 2^53 may be rounded to the nearest double.
class DoubleCodecT final : public Codec {
 public:
  std::string_view TypeName() const override { return "float"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    auto& d = *static_cast<double*>(field);
    switch (node.type) {
      case Node::Type::Null: return {};
      case Node::Type::Int: d = static_cast<double>(node.i); return {};
      case Node::Type::Uint: d = static_cast<double>(node.u); return {};
      case Node::Type::Float: d = node.d; return {};
      default: return TypeError(node, ctx, TypeName());
    }
  }
  bool IsZero(const void* field) const override { return *static_cast<const double*>(field) == 0; }
  boost::json::value ToJSON(const void* field) const override { return *static_cast<const double*>(field); }
};

// Files hold durations as integer nanoseconds; YAML and TOML also take a
// duration text, which is how environment values and defaults write them.
Error DecodeDuration(const Node& node, const DecodeCtx& ctx, std::int64_t& out, bool& set) {
  // set tells the caller whether out holds a value to store. Without it, a null that should leave
  // the field alone would look like a duration of 0.
  set = false;
  if (node.type == Node::Type::Null) {
    if (ctx.format == Format::YAML) {
      out = 0;
      set = true;
    }
    return {};
  }
  // A JSON string skips this branch and is refused by DecodeInteger below with a type error.
  if (node.type == Node::Type::String && ctx.format != Format::JSON) {
    auto d = encoding::ParseDuration(node.text);
    // The parser's message gets the format prefix but no key path, unlike the texts from
    // TypeError.
    if (!d) return Error::New(std::string(Prefix(ctx.format)) + d.error().Message());
    out = *d;
    set = true;
    return {};
  }
  std::int64_t si = 0;
  std::uint64_t ui = 0;
  // The target is signed, so ui stays unused and a Uint node is refused as out of range.
  if (auto err = DecodeInteger(node, ctx, "duration", std::numeric_limits<std::int64_t>::min(),
                               std::numeric_limits<std::int64_t>::max(), false, si, ui)) {
    return err;
  }
  out = si;
  set = true;
  return {};
}

// D is std::chrono::nanoseconds, or std::int64_t holding nanoseconds.
template <class D>
class DurationCodecT final : public Codec {
 public:
  std::string_view TypeName() const override { return "duration"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    std::int64_t v = 0;
    bool set = false;
    if (auto err = DecodeDuration(node, ctx, v, set)) return err;
    // The field is written only after a successful decode that produced a value, so errors and
    // ignored nulls leave it as it was.
    if (set) *static_cast<D*>(field) = D(v);
    return {};
  }
  bool IsZero(const void* field) const override { return nanoseconds(field) == 0; }
  boost::json::value ToJSON(const void* field) const override { return nanoseconds(field); }

 private:
  // Lets IsZero and ToJSON treat both field types alike; a duration is therefore written out as an
  // integer count of nanoseconds, the form JSON input takes.
  static std::int64_t nanoseconds(const void* field) {
    if constexpr (std::is_same_v<D, std::int64_t>) return *static_cast<const D*>(field);
    else return static_cast<const D*>(field)->count();
  }
};

// A decoded list replaces the old one, and null empties it in every format.
class StringListCodecT final : public Codec {
 public:
  std::string_view TypeName() const override { return "[]string"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    auto& v = *static_cast<std::vector<std::string>*>(field);
    if (node.type == Node::Type::Null) {
      v.clear();
      return {};
    }
    if (node.type != Node::Type::Seq) return TypeError(node, ctx, TypeName());
    // Elements are gathered in a separate list, so an error in a later one leaves the field's old
    // list whole.
    std::vector<std::string> out;
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      std::string s;
      // Each element follows the string rules, with its index added to the path, as in "hosts[1]".
      // As s starts out empty, a null element becomes an empty string.
      if (auto err = StringCodec().Decode(&s, node.items[i], ctx.Element(i))) return err;
      out.push_back(std::move(s));
    }
    v = std::move(out);
    return {};
  }
  bool IsZero(const void* field) const override {
    return static_cast<const std::vector<std::string>*>(field)->empty();
  }
  boost::json::value ToJSON(const void* field) const override {
    boost::json::array a;
    for (const auto& s : *static_cast<const std::vector<std::string>*>(field)) a.emplace_back(s);
    return a;
  }
};

// Converts a whole subtree, recursing once per nesting level. Kinds with no JSON counterpart
// (Other) become their text.
boost::json::value ToJson(const Node& n) {
  switch (n.type) {
    case Node::Type::Null: return nullptr;
    case Node::Type::Bool: return n.b;
    case Node::Type::Int: return n.i;
    case Node::Type::Uint: return n.u;
    case Node::Type::Float: return n.d;
    case Node::Type::String:
    case Node::Type::Other: return boost::json::string(n.text);
    case Node::Type::Seq: {
      boost::json::array a;
      for (const auto& item : n.items) a.push_back(ToJson(item));
      return a;
    }
    case Node::Type::Map: {
      boost::json::object o;
      // Assigning by key means that a key repeated in the document keeps its last value.
      for (const auto& [k, v] : n.members) o[k] = ToJson(v);
      return o;
    }
  }
  return nullptr;
}

// Decoding merges into the map instead of replacing it: a field holding a that is given a map with
// only b ends up with both. Null is the way to empty it.
class AnyMapCodecT final : public Codec {
 public:
  std::string_view TypeName() const override { return "map"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    auto& m = *static_cast<std::map<std::string, boost::json::value>*>(field);
    if (node.type == Node::Type::Null) {
      m.clear();
      return {};
    }
    if (node.type != Node::Type::Map) return TypeError(node, ctx, TypeName());
    for (const auto& [k, v] : node.members) m[k] = ToJson(v);
    return {};
  }
  bool IsZero(const void* field) const override {
    return static_cast<const std::map<std::string, boost::json::value>*>(field)->empty();
  }
  boost::json::value ToJSON(const void* field) const override {
    boost::json::object o;
    for (const auto& [k, v] : *static_cast<const std::map<std::string, boost::json::value>*>(field)) o[k] = v;
    return o;
  }
};

// Both pointers are borrowed, from the table and from the record being decoded, so slots must not
// outlive either. A depth of 0 marks the outer record's own fields.
struct Slot {
  const Field* field;
  void* addr;
  int depth;
};

// The keys a record answers to in one format: embedded levels are merged
// into the enclosing object for JSON and TOML (and YAML when inline).
void CollectSlots(const Table& table, void* record, Format format, int depth, std::vector<Slot>& out) {
  for (const auto& f : table.Fields()) {
    void* addr = f.addr(record);
    // A YAML embedded level that is not inline stays a single slot under its own key, and its
    // codec then decodes the nested map.
    const bool merge = f.embedded && (format != Format::YAML || f.opts.inlineYaml);
    if (merge) {
      // The embedded level's address serves as the record for its own table. RecordTable is not
      // null here, because fields marked embedded are built with EmbeddedCodec.
      CollectSlots(*f.codec->RecordTable(), addr, format, depth + 1, out);
    } else {
      out.push_back({&f, addr, depth});
    }
  }
}

// Returns a reference into the field, so comparing keys in DecodeRecord's inner loop copies no
// strings.
const std::string& KeyOf(const Field& f, Format format) {
  switch (format) {
    case Format::JSON: return f.key;
    case Format::YAML: return f.yamlKey;
    case Format::TOML: return f.tomlKey;
  }
  return f.key;
}

}  // namespace

namespace detail {
// Accepts the same nodes as StringCodec. On null it succeeds without touching out, so the caller
// must look at isNull before using the text.
Error TextOf(const Node& node, const DecodeCtx& ctx, std::string_view type, std::string& out, bool& isNull) {
  isNull = node.type == Node::Type::Null;
  if (isNull) return {};
  if (node.type == Node::Type::String || (ctx.format == Format::YAML && IsScalar(node))) {
    out = node.text;
    return {};
  }
  return TypeError(node, ctx, type);
}
}  // namespace detail

Error TypeError(const Node& node, const DecodeCtx& ctx, std::string_view type) {
  const std::string what = Describe(node, ctx.format);
  // An empty path means the document's top level, where there is no field to name.
  if (ctx.path.empty()) return Errorf("{}cannot unmarshal {} into value of type {}", Prefix(ctx.format), what, type);
  return Errorf("{}cannot unmarshal {} into field \"{}\" of type {}", Prefix(ctx.format), what, ctx.path, type);
}

// Callers give the limits of their own width: for an 8-bit signed field, min is -128 and max is
// 127, so -129 fails the first test and 200 the second. Floats are type errors even when whole,
// such as 1.0.
Error DecodeInteger(const Node& node, const DecodeCtx& ctx, std::string_view type, std::int64_t min,
                    std::uint64_t max, bool isUnsigned, std::int64_t& si, std::uint64_t& ui) {
  auto range = [&] {
    return Errorf("{}value {} out of range for field \"{}\" of type {}", Prefix(ctx.format), node.text, ctx.path, type);
  };
  if (node.type == Node::Type::Int) {
    if (node.i < min) return range();
    // The sign test has to come first: cast to unsigned, -1 becomes 18446744073709551615 and would
    // be refused for every signed field.
    if (node.i >= 0 && static_cast<std::uint64_t>(node.i) > max) return range();
    si = node.i;
    ui = static_cast<std::uint64_t>(node.i);
    return {};
  }
  if (node.type == Node::Type::Uint) {
    // For a signed target a Uint node is refused whatever its value. For an unsigned one only ui
    // is set, so callers must read the result that matches their signedness.
    if (!isUnsigned || node.u > max) return range();
    ui = node.u;
    return {};
  }
  return TypeError(node, ctx, type);
}

bool Table::IsZero(const void* record) const {
  // The address functions take a non-const pointer but only compute a field's place, and IsZero
  // only reads, so the record is not changed.
  void* rec = const_cast<void*>(record);
  // Embedded levels are checked through their own codec, which calls back here with their table. A
  // table without fields counts as zero.
  return std::all_of(fields_.begin(), fields_.end(), [rec](const Field& f) { return f.codec->IsZero(f.addr(rec)); });
}

// Members are decoded in document order straight into the record, so after an error the fields
// before it keep their new values. A repeated key decodes into the same field again, and keys
// missing from the document leave their fields alone.
Error DecodeRecord(const Table& table, void* record, const Node& node, const DecodeCtx& ctx) {
  if (node.type == Node::Type::Null) return {};
  if (node.type != Node::Type::Map) return TypeError(node, ctx, table.TypeName());
  std::vector<Slot> slots;
  CollectSlots(table, record, ctx.format, 0, slots);
  for (const auto& [key, value] : node.members) {
    const Slot* exact = nullptr;
    const Slot* folded = nullptr;
    for (const auto& s : slots) {
      const std::string& k = KeyOf(*s.field, ctx.format);
      if (k == key) {
        // The shallowest field wins, so an outer field hides an embedded one with the same key. As
        // the comparison is strict, the earlier slot in table order wins at equal depth.
        if (!exact || s.depth < exact->depth) exact = &s;
      } else if (ctx.format != Format::YAML && encoding::EqualFoldASCII(k, key)) {
        // Matches that ignore case are kept apart and exist only for JSON and TOML; in YAML,
        // "Name" does not reach a field whose key is "name".
        if (!folded || s.depth < folded->depth) folded = &s;
      }
    }
    // An exact match wins even when it lies deeper: with "Name" at depth 0 and "name" at depth 1,
    // the key "name" goes to the deeper field.
    const Slot* hit = exact ? exact : folded;
    if (!hit) {
      // The full dotted path is recorded, such as "redis.adress", and decoding carries on with the
      // next key.
      if (ctx.unknown) ctx.unknown->push_back(ctx.Child(key));
      continue;
    }
    if (auto err = hit->field->codec->Decode(hit->addr, value, ctx.Member(key))) return err;
  }
  return {};
}

namespace {
// One codec object per type, built on first use, so tables that are themselves static can ask for
// it while they are being built. It lasts until the program ends, which lets Field hold a plain
// pointer.
template <class C>
const Codec& instance() {
  static const C c;
  return c;
}
}  // namespace

const Codec& StringCodec() { return instance<StringCodecT>(); }
const Codec& SecretStringCodec() { return instance<SecretStringCodecT>(); }
const Codec& BoolCodec() { return instance<BoolCodecT>(); }
const Codec& DoubleCodec() { return instance<DoubleCodecT>(); }
const Codec& StringListCodec() { return instance<StringListCodecT>(); }
const Codec& AnyMapCodec() { return instance<AnyMapCodecT>(); }
// The two duration codecs share their decoding and differ only in the field type they write
// through, so using the wrong one would access the field as another type.
const Codec& DurationCodec() { return instance<DurationCodecT<std::chrono::nanoseconds>>(); }
const Codec& DurationIntCodec() { return instance<DurationCodecT<std::int64_t>>(); }

}  // namespace qf::util::record
