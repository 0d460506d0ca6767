#pragma once
// Record descriptions: how a record tells the configuration loader, the
// reflection and the JSON typed decoding about its fields, and how records
// are decoded from the node shape all three formats are read into.
//
// There is no reflection, so every record declares its fields once, in a
// table found by argument-dependent lookup:
//
//   const qf::util::record::Table& ConfigFields(std::type_identity<Redis>) {
//     static const Table table = Table::Of<Redis>("Redis", {
//         Field::Member<&Redis::Network>("Network", "network"),
//         Field::Member<&Redis::Address>("Address", "address"),
//     });
//     return table;
//   }
//
// A field has its declared name (environment variable names and error texts),
// its JSON key (matched without regard to case), a YAML key (default: the
// declared name in lower case) and a TOML key (default: the declared name,
// matched without regard to case), plus the tags env, default, required and
// anonymous. A lower level a record holds as a member (or derives from) is
// listed as an embedded field named after the lower level's type: its fields
// answer as the record's own.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/util/encoding/ascii.hpp"
#include "lib/util/errors/error.hpp"

namespace qf::util::record {

// A decoded document in one shape for all three formats. Objects keep their
// keys in document order; YAML plain scalars are resolved to null, bool,
// integer, float or string, and keep their source text.
struct Node {
  struct Member;
  enum class Type { Null, Bool, Int, Uint, Float, String, Seq, Map, Other };
  Type type = Type::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string text;  // strings; the source text of every YAML scalar
  std::vector<Node> items;
  std::vector<Member> members;
};

struct Node::Member {
  std::string key;
  Node value;
};

enum class Format { JSON, YAML, TOML };

// Where a decode is: the format and the dotted key path, for error texts.
// Keys that match no field are ignored; with `unknown` set, their paths are
// added to it, so that the caller can tell of mistyped keys.
struct DecodeCtx {
  Format format;
  std::string path;
  std::vector<std::string>* unknown = nullptr;
  std::string Child(std::string_view key) const { return path.empty() ? std::string(key) : path + "." + std::string(key); }
  DecodeCtx Member(std::string_view key) const { return {format, Child(key), unknown}; }
  DecodeCtx Element(std::size_t i) const { return {format, path + "[" + std::to_string(i) + "]", unknown}; }
};

class Table;

// How values of one C++ type are decoded and inspected. `field` is the
// address of the field inside its record.
class Codec {
 public:
  virtual ~Codec() = default;
  virtual std::string_view TypeName() const = 0;
  virtual Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const = 0;
  virtual bool IsZero(const void* field) const = 0;
  // The field's value as JSON, for writing records out (notifications).
  // Record-valued fields give null here: they are walked through
  // RecordTable/ElementTable instead, so their members keep table order.
  virtual boost::json::value ToJSON(const void* field) const = 0;
  // Record-valued fields (embedded levels and references to records): the
  // record's table, the record the field designates (null when absent).
  virtual const Table* RecordTable() const { return nullptr; }
  virtual void* Deref(void* field) const { return nullptr; }
  // Lists of records: element count and the i-th element's record.
  virtual const Table* ElementTable() const { return nullptr; }
  virtual std::size_t Len(const void* field) const { return 0; }
  virtual void* Element(void* field, std::size_t i) const { return nullptr; }
};

// Tags of one field. The texts are kept as views: give string literals.
struct Options {
  std::string_view yaml = {};       // YAML key; default: declared name in lower case
  std::string_view toml = {};       // TOML key; default: declared name
  std::string_view env = {};        // exact environment variable name, no prefix
  std::string_view def = {};        // YAML text of the value a still-zero field takes
  bool required = false;       // a still-zero field is an error
  bool anonymous = false;      // embedded: keep the enclosing variable prefix
  bool inlineYaml = false;     // embedded: YAML keys merged into the enclosing map
  bool duration = false;       // an int64_t field holding nanoseconds
  bool secret = false;         // a string whose value no error text may show (a password)
};

struct Field {
  std::string name;
  std::string key;
  std::string yamlKey;
  std::string tomlKey;
  Options opts;
  bool embedded = false;
  void* (*addr)(void* record) = nullptr;
  const Codec* codec = nullptr;

  // A data member; its codec follows from the member's type.
  template <auto M>
  static Field Member(std::string_view name, std::string_view key, Options opts = {});
  // The lower level B that D derives from, named after B's type.
  template <class D, class B>
  static Field Embedded(std::string_view typeName, Options opts = {});
  // The lower level held in the record's member M, named after its type.
  template <auto M>
  static Field Embedded(std::string_view typeName, Options opts = {});

 private:
  template <class B>
  static Field embeddedLevel(std::string_view typeName, Options opts, void* (*addr)(void* record));
};

class Table {
 public:
  template <class R>
  static Table Of(std::string_view typeName, std::vector<Field> fields) {
    Table t;
    t.typeName_ = std::string(typeName);
    t.fields_ = std::move(fields);
    return t;
  }
  const std::string& TypeName() const { return typeName_; }
  const std::vector<Field>& Fields() const { return fields_; }
  // Every tabled field is zero.
  bool IsZero(const void* record) const;

 private:
  std::string typeName_;
  std::vector<Field> fields_;
};

// A record type's table, found through ConfigFields(std::type_identity<R>)
// in the record's namespace.
template <class R>
const Table& TableOf() {
  return ConfigFields(std::type_identity<R>{});
}

template <class R>
concept Record = requires { { ConfigFields(std::type_identity<R>{}) } -> std::same_as<const Table&>; };

// Decodes a map node into a record with the key rules of ctx.format.
Error DecodeRecord(const Table& table, void* record, const Node& node, const DecodeCtx& ctx);

// Codecs of the plain kinds.
const Codec& StringCodec();
const Codec& SecretStringCodec();  // a decoding error names the kind of value, never the value
const Codec& BoolCodec();
const Codec& DoubleCodec();
const Codec& StringListCodec();
const Codec& AnyMapCodec();  // std::map<std::string, boost::json::value>
const Codec& DurationCodec();     // std::chrono::nanoseconds
const Codec& DurationIntCodec();  // std::int64_t holding nanoseconds

// Integer decoding shared by every integer width.
Error DecodeInteger(const Node& node, const DecodeCtx& ctx, std::string_view type, std::int64_t min,
                    std::uint64_t max, bool isUnsigned, std::int64_t& si, std::uint64_t& ui);
// "json: cannot unmarshal string into field "a.b" of type int" style text.
Error TypeError(const Node& node, const DecodeCtx& ctx, std::string_view type);

namespace detail {

template <class T>
struct IsUniquePtr : std::false_type {};
template <class T>
struct IsUniquePtr<std::unique_ptr<T>> : std::true_type {};
template <class T>
struct IsSharedPtr : std::false_type {};
template <class T>
struct IsSharedPtr<std::shared_ptr<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
class IntCodec final : public Codec {
 public:
  std::string_view TypeName() const override { return std::is_signed_v<T> ? "int" : "uint"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    if (node.type == Node::Type::Null) return {};
    std::int64_t si = 0;
    std::uint64_t ui = 0;
    if (auto err = DecodeInteger(node, ctx, TypeName(), static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                                 static_cast<std::uint64_t>(std::numeric_limits<T>::max()), std::is_unsigned_v<T>,
                                 si, ui)) {
      return err;
    }
    *static_cast<T*>(field) = std::is_unsigned_v<T> ? static_cast<T>(ui) : static_cast<T>(si);
    return {};
  }
  bool IsZero(const void* field) const override { return *static_cast<const T*>(field) == 0; }
  boost::json::value ToJSON(const void* field) const override { return *static_cast<const T*>(field); }
};

// A type with `Error UnmarshalText(std::string_view)` and `bool IsZero() const`
// decodes from a string (or a YAML scalar).
template <class T>
concept TextUnmarshaler = requires(T& t, const T& c, std::string_view s) {
  { t.UnmarshalText(s) } -> std::same_as<Error>;
  { c.IsZero() } -> std::same_as<bool>;
};
Error TextOf(const Node& node, const DecodeCtx& ctx, std::string_view type, std::string& out, bool& isNull);

// A text type that also has `std::string MarshalText() const` is written
// out as that text; one without it as null.
template <class T>
concept TextMarshaler = requires(const T& c) {
  { c.MarshalText() } -> std::convertible_to<std::string>;
};

template <class T>
class TextCodec final : public Codec {
 public:
  std::string_view TypeName() const override { return "text"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    std::string text;
    bool isNull = false;
    if (auto err = TextOf(node, ctx, TypeName(), text, isNull)) return err;
    if (isNull) return {};
    if (auto err = static_cast<T*>(field)->UnmarshalText(text)) {
      return Error::New(std::string(ctx.format == Format::JSON ? "json: " : ctx.format == Format::YAML ? "yaml: " : "toml: ") +
                        err.Message());
    }
    return {};
  }
  bool IsZero(const void* field) const override { return static_cast<const T*>(field)->IsZero(); }
  boost::json::value ToJSON(const void* field) const override {
    if constexpr (TextMarshaler<T>) return boost::json::string(static_cast<const T*>(field)->MarshalText());
    else return nullptr;
  }
};

template <class R>
class EmbeddedCodec final : public Codec {
 public:
  std::string_view TypeName() const override { return TableOf<R>().TypeName(); }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    if (node.type == Node::Type::Null) return {};
    return DecodeRecord(TableOf<R>(), field, node, ctx);
  }
  bool IsZero(const void* field) const override { return TableOf<R>().IsZero(field); }
  boost::json::value ToJSON(const void*) const override { return nullptr; }
  const Table* RecordTable() const override { return &TableOf<R>(); }
  void* Deref(void* field) const override { return field; }
};

// std::unique_ptr<R> / std::shared_ptr<R>: absent until a section is decoded.
template <class P, class R>
class RefCodec final : public Codec {
 public:
  std::string_view TypeName() const override { return TableOf<R>().TypeName(); }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    auto& p = *static_cast<P*>(field);
    if (node.type == Node::Type::Null) {
      p.reset();
      return {};
    }
    if (node.type != Node::Type::Map) return TypeError(node, ctx, TypeName());
    if (!p) {
      if constexpr (IsUniquePtr<P>::value) p = std::make_unique<R>();
      else p = std::make_shared<R>();
    }
    return DecodeRecord(TableOf<R>(), static_cast<R*>(p.get()), node, ctx);
  }
  bool IsZero(const void* field) const override { return *static_cast<const P*>(field) == nullptr; }
  boost::json::value ToJSON(const void*) const override { return nullptr; }
  const Table* RecordTable() const override { return &TableOf<R>(); }
  void* Deref(void* field) const override { return static_cast<R*>(static_cast<P*>(field)->get()); }
};

template <class R>
class RecordListCodec final : public Codec {
 public:
  std::string_view TypeName() const override { return "list"; }
  Error Decode(void* field, const Node& node, const DecodeCtx& ctx) const override {
    auto& v = *static_cast<std::vector<R>*>(field);
    if (node.type == Node::Type::Null) {
      v.clear();
      return {};
    }
    if (node.type != Node::Type::Seq) return TypeError(node, ctx, "list");
    v.resize(node.items.size());
    for (std::size_t i = 0; i < node.items.size(); ++i) {
      if (auto err = DecodeRecord(TableOf<R>(), &v[i], node.items[i], ctx.Element(i))) return err;
    }
    return {};
  }
  bool IsZero(const void* field) const override { return static_cast<const std::vector<R>*>(field)->empty(); }
  boost::json::value ToJSON(const void*) const override { return nullptr; }
  const Table* ElementTable() const override { return &TableOf<R>(); }
  std::size_t Len(const void* field) const override { return static_cast<const std::vector<R>*>(field)->size(); }
  void* Element(void* field, std::size_t i) const override { return &(*static_cast<std::vector<R>*>(field))[i]; }
};

template <class T>
struct MemberTraits;
template <class C, class T>
struct MemberTraits<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T>
const Codec& CodecFor(const Options& opts) {
  if constexpr (std::is_same_v<T, std::string>) {
    return opts.secret ? SecretStringCodec() : StringCodec();
  } else if constexpr (std::is_same_v<T, bool>) {
    return BoolCodec();
  } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
    return DurationCodec();
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_same_v<T, std::int64_t>) {
      if (opts.duration) return DurationIntCodec();
    }
    static const IntCodec<T> codec;
    return codec;
  } else if constexpr (std::is_floating_point_v<T>) {
    return DoubleCodec();
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    return StringListCodec();
  } else if constexpr (std::is_same_v<T, std::map<std::string, boost::json::value>>) {
    return AnyMapCodec();
  } else if constexpr (TextUnmarshaler<T>) {
    static const TextCodec<T> codec;
    return codec;
  } else if constexpr (IsUniquePtr<T>::value || IsSharedPtr<T>::value) {
    static const RefCodec<T, typename T::element_type> codec;
    return codec;
  } else if constexpr (IsVector<T>::value) {
    static const RecordListCodec<typename T::value_type> codec;
    return codec;
  } else {
    static_assert(Record<T>, "no configuration codec for this field type");
    static const EmbeddedCodec<T> codec;
    return codec;
  }
}

}  // namespace detail

template <auto M>
Field Field::Member(std::string_view name, std::string_view key, Options opts) {
  using Traits = detail::MemberTraits<decltype(M)>;
  using C = typename Traits::Class;
  using T = typename Traits::Type;
  Field f;
  f.name = std::string(name);
  f.key = std::string(key);
  f.yamlKey = opts.yaml.empty() ? encoding::LowerASCII(name) : std::string(opts.yaml);
  f.tomlKey = opts.toml.empty() ? std::string(name) : std::string(opts.toml);
  f.opts = opts;
  f.addr = [](void* record) -> void* { return &(static_cast<C*>(record)->*M); };
  f.codec = &detail::CodecFor<T>(opts);
  return f;
}

template <class B>
Field Field::embeddedLevel(std::string_view typeName, Options opts, void* (*addr)(void* record)) {
  Field f;
  f.name = std::string(typeName);
  f.key = std::string(typeName);
  f.yamlKey = opts.yaml.empty() ? encoding::LowerASCII(typeName) : std::string(opts.yaml);
  f.tomlKey = opts.toml.empty() ? std::string(typeName) : std::string(opts.toml);
  f.opts = opts;
  f.embedded = true;
  f.addr = addr;
  static const detail::EmbeddedCodec<B> codec;
  f.codec = &codec;
  return f;
}

template <class D, class B>
Field Field::Embedded(std::string_view typeName, Options opts) {
  static_assert(std::is_base_of_v<B, D>);
  return embeddedLevel<B>(typeName, opts, [](void* record) -> void* { return static_cast<B*>(static_cast<D*>(record)); });
}

template <auto M>
Field Field::Embedded(std::string_view typeName, Options opts) {
  using Traits = detail::MemberTraits<decltype(M)>;
  using C = typename Traits::Class;
  static_assert(Record<typename Traits::Type>, "an embedded level is a record");
  return embeddedLevel<typename Traits::Type>(typeName, opts,
                                         [](void* record) -> void* { return &(static_cast<C*>(record)->*M); });
}

}  // namespace qf::util::record
