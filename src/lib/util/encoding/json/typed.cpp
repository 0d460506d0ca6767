/*
 * Moves data between JSON text and variables known only by a type descriptor and an address. For
 * decoding, Unmarshal has ParseNode build a node tree, and decodeNode walks it in step with the
 * descriptor, handing structs to the record library. For writing, AppendValue enters appendTyped,
 * which recurses by kind and appends to one output string, with records flattened through their
 * field tables. An error ends either walk at once, and whatever was stored or appended before it
 * stays.
 */
#include "lib/util/encoding/json/typed.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/util/encoding/json/node.hpp"
#include "lib/util/encoding/json/writer.hpp"
#include "lib/util/record/record.hpp"
#include "lib/util/reflect/convert.hpp"

namespace qf::util::encoding::json {

namespace {

using reflect::Kind;
using reflect::Type;
using reflect::Value;
using NodeType = record::Node::Type;

// Both range tests depend on the order of the Kind enumerators: the signed kinds must stay
// together, and so must the unsigned ones.
bool isSigned(Kind k) { return k >= Kind::Int && k <= Kind::Int64; }
bool isUnsigned(Kind k) { return k >= Kind::Uint && k <= Kind::Uintptr; }

// Int, Uint and Uintptr fall to the default and count as 64 bits wide.
int bitsOf(Kind k) {
  switch (k) {
    case Kind::Int8:
    case Kind::Uint8: return 8;
    case Kind::Int16:
    case Kind::Uint16: return 16;
    case Kind::Int32:
    case Kind::Uint32: return 32;
    default: return 64;
  }
}

// Extends the path for an element: index 2 under "a" becomes "a[2]".
record::DecodeCtx elementCtx(const record::DecodeCtx& ctx, std::size_t i) {
  return record::DecodeCtx{ctx.format, ctx.path + "[" + std::to_string(i) + "]"};
}

Value genericValue(const record::Node& n) {
  switch (n.type) {
    case NodeType::Null: return {};
    case NodeType::Bool: return Value(n.b);
    // Numbers in an untyped value are doubles, so integers beyond 2^53 may be rounded:
    // 9007199254740993 becomes 9007199254740992.
    case NodeType::Int: return Value(static_cast<double>(n.i));
    case NodeType::Uint: return Value(static_cast<double>(n.u));
    case NodeType::Float: return Value(n.d);
    case NodeType::Seq: {
      std::vector<Value> items;
      items.reserve(n.items.size());
      for (const auto& item : n.items) items.push_back(genericValue(item));
      return Value(std::move(items));
    }
    case NodeType::Map: {
      std::map<std::string, Value> members;
      // Nodes keep repeated keys, and assigning in document order lets the last one win.
      for (const auto& m : n.members) members.insert_or_assign(m.key, genericValue(m.value));
      return Value(std::move(members));
    }
    default: return Value(n.text);
  }
}

// An integer node into an integer kind, checked against the kind's range.
Error decodeInteger(const Type& t, void* p, const record::Node& n, const record::DecodeCtx& ctx) {
  const int bits = bitsOf(t.Kind());
  if (isSigned(t.Kind())) {
    // For 8 bits the limits come out as -128 and 127. The 64-bit case is separate because 1 << 63
    // does not fit in an int64.
    const std::int64_t lo = bits == 64 ? std::numeric_limits<std::int64_t>::min() : -(std::int64_t{1} << (bits - 1));
    const std::int64_t hi = bits == 64 ? std::numeric_limits<std::int64_t>::max() : (std::int64_t{1} << (bits - 1)) - 1;
    // The parser yields a Uint node only for a number above the int64 maximum, so such a node fits
    // no signed kind.
    if (n.type != NodeType::Int || n.i < lo || n.i > hi) return record::TypeError(n, ctx, t.String());
    t.SetInt(p, n.i);
    return {};
  }
  // A shift by 64 would be undefined, hence the separate 64-bit case; 8 bits give 255.
  const std::uint64_t hi = bits == 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  std::uint64_t u = 0;
  // Small non-negative numbers arrive as Int nodes, so an unsigned target has to accept both node
  // types.
  if (n.type == NodeType::Int && n.i >= 0) {
    u = static_cast<std::uint64_t>(n.i);
  } else if (n.type == NodeType::Uint) {
    u = n.u;
  } else {
    // Negative integers end here, and so do Float nodes, which means that 1.0 is refused although
    // its value is whole.
    return record::TypeError(n, ctx, t.String());
  }
  if (u > hi) return record::TypeError(n, ctx, t.String());
  t.SetUint(p, u);
  return {};
}

// JSON keys are always strings, so an integer key is parsed from its decimal text at the width of
// the key type. A failed parse falls through to the error at the end.
Error decodeMapKey(const Type& k, void* p, const std::string& key) {
  if (k.Kind() == Kind::String) {
    k.SetString(p, key);
    return {};
  }
  const int bits = bitsOf(k.Kind());
  if (isSigned(k.Kind())) {
    if (auto n = reflect::ParseInt(key, 10, bits)) {
      k.SetInt(p, *n);
      return {};
    }
  } else if (auto n = reflect::ParseUint(key, 10, bits)) {
    k.SetUint(p, *n);
    return {};
  }
  return Errorf("json: cannot unmarshal number {} into value of type {}", key, k.String());
}

Error decodeNode(const Type& t, void* p, const record::Node& n, const record::DecodeCtx& ctx) {
  const Kind k = t.Kind();
  // Tested before the null check below, because a null must empty a nested Value, while for the
  // other kinds it leaves the variable alone.
  if (k == Kind::Interface) {
    *static_cast<Value*>(p) = genericValue(n);
    return {};
  }
  if (n.type == NodeType::Null) return {};
  switch (k) {
    case Kind::Struct: return record::DecodeRecord(*t.Fields(), p, n, ctx);
    case Kind::Slice: {
      if (n.type != NodeType::Seq) return record::TypeError(n, ctx, t.String());
      // The list gets its final size before any element address is taken, so no later resize can
      // move the elements while they are being decoded.
      t.ListResize(p, n.items.size(), n.items.size());
      for (std::size_t i = 0; i < n.items.size(); ++i) {
        if (Error err = decodeNode(*t.Elem(), t.ListIndex(p, i), n.items[i], elementCtx(ctx, i))) return err;
      }
      return {};
    }
    case Kind::Array: {
      if (n.type != NodeType::Seq) return record::TypeError(n, ctx, t.String());
      // The loop runs over the array's length and not the text's: with length 3, [7,8] gives 7, 8,
      // 0 and [1,2,3,4] drops the 4. A null element keeps what the array held there, unlike a
      // missing one.
      for (std::size_t i = 0; i < t.Len(); ++i) {
        void* e = t.ListIndex(p, i);
        if (i >= n.items.size()) {
          t.Elem()->SetZero(e);
        } else if (Error err = decodeNode(*t.Elem(), e, n.items[i], elementCtx(ctx, i))) {
          return err;
        }
      }
      return {};
    }
    case Kind::Map: {
      if (n.type != NodeType::Map) return record::TypeError(n, ctx, t.String());
      for (const auto& m : n.members) {
        // Key and element start from zero for each member, so a value for an existing key is not
        // merged with the old one, and {"a":null} stores a zero element. Members set before a
        // failure stay in the map.
        const Value key = Value::Zero(*t.Key());
        if (Error err = decodeMapKey(*t.Key(), key.Ptr(), m.key)) return err;
        const Value elem = Value::Zero(*t.Elem());
        if (Error err = decodeNode(*t.Elem(), elem.Ptr(), m.value, record::DecodeCtx{ctx.format, ctx.Child(m.key)})) return err;
        t.MapSet(p, key.Ptr(), elem.Ptr());
      }
      return {};
    }
    case Kind::Bool:
      if (n.type != NodeType::Bool) return record::TypeError(n, ctx, t.String());
      t.SetBool(p, n.b);
      return {};
    case Kind::String:
      if (n.type != NodeType::String) return record::TypeError(n, ctx, t.String());
      t.SetString(p, n.text);
      return {};
    case Kind::Float32:
    case Kind::Float64: {
      double d = 0;
      switch (n.type) {
        case NodeType::Int: d = static_cast<double>(n.i); break;
        case NodeType::Uint: d = static_cast<double>(n.u); break;
        case NodeType::Float: d = n.d; break;
        default: return record::TypeError(n, ctx, t.String());
      }
      // Checked while the number is still a double, since one beyond float's range cannot be
      // narrowed: 1e39 is refused for Float32 but accepted for Float64.
      if (k == Kind::Float32 && std::fabs(d) > std::numeric_limits<float>::max()) {
        return record::TypeError(n, ctx, t.String());
      }
      t.SetFloat(p, d);
      return {};
    }
    default:
      // The integer kinds were left out of the switch because the two range tests cover them.
      if (isSigned(k) || isUnsigned(k)) return decodeInteger(t, p, n, ctx);
      return Errorf("json: unsupported type: {}", t.String());
  }
}

void appendInteger(std::string& out, auto n) {
  // The longest 64-bit integer, -9223372036854775808, takes 20 characters, so to_chars cannot run
  // out of room and its error code needs no check.
  char buf[24];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, n).ptr);
}

// A float32 goes out as the double its shortest text denotes, so that 0.1f
// is written 0.1 and not as its exact binary value.
Error appendFloat32(std::string& out, float f) {
  // Infinities and NaN have no decimal text to read back as a JSON number, so they go straight to
  // the writer, which fails on them.
  if (!std::isfinite(f)) return AppendJSON(out, boost::json::value(static_cast<double>(f)));
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back as the same float.
  // Widening 0.1f directly would give about 0.10000000149 instead.
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return AppendJSON(out, boost::json::value(d));
}

// Declared early because records, lists and maps call back into it for what they contain.
Error appendTyped(std::string& out, const Type& t, const void* p);

// One key that a record may write. `addr` points into the record being written, so it is valid
// only as long as that record is; `depth` counts the embedded levels above the field.
struct Member {
  const record::Field* field;
  void* addr;
  int depth;
};

// Puts the fields of embedded records in the place of the embedded field itself, one level deeper,
// so `out` follows table order throughout. An embedded field must have a codec with a record
// table, which is used here without a check.
void collectMembers(const record::Table& table, void* record, int depth, std::vector<Member>& out) {
  for (const auto& f : table.Fields()) {
    void* addr = f.addr(record);
    if (f.embedded) {
      collectMembers(*f.codec->RecordTable(), addr, depth + 1, out);
    } else {
      out.push_back({&f, addr, depth});
    }
  }
}

Error appendRecord(std::string& out, const record::Table& table, const void* record);

// A field whose codec has a record table is written as one object, one with an element table as an
// array of objects, and the rest through the codec's own JSON value.
Error appendField(std::string& out, const record::Field& f, void* addr) {
  const record::Codec& c = *f.codec;
  if (const auto* sub = c.RecordTable()) {
    void* r = c.Deref(addr);
    if (!r) {
      out += "null";
      return {};
    }
    return appendRecord(out, *sub, r);
  }
  if (const auto* elem = c.ElementTable()) {
    out += '[';
    for (std::size_t i = 0; i < c.Len(addr); ++i) {
      if (i > 0) out += ',';
      if (Error err = appendRecord(out, *elem, c.Element(addr, i))) return err;
    }
    out += ']';
    return {};
  }
  // Integers are written here digit by digit and do not pass through the writer's number format,
  // so that they stay exact.
  const boost::json::value v = c.ToJSON(addr);
  if (v.is_int64()) {
    appendInteger(out, v.get_int64());
    return {};
  }
  if (v.is_uint64()) {
    appendInteger(out, v.get_uint64());
    return {};
  }
  return AppendJSON(out, v);
}

Error appendRecord(std::string& out, const record::Table& table, const void* record) {
  std::vector<Member> members;
  // The table's address functions take a mutable pointer; the record is only read here.
  collectMembers(table, const_cast<void*>(record), 0, members);
  out += '{';
  bool first = true;
  for (const auto& m : members) {
    // A key that a shallower (or earlier) field already has is hidden.
    const bool hidden = std::any_of(members.begin(), members.end(), [&](const Member& o) {
      // Comparing addresses within the vector compares table order, which works because `members`
      // no longer grows. If a record and its embedded part both have the key "id", only the outer
      // one is written, even when the embedded part comes first in the table.
      return &o != &m && o.field->key == m.field->key && (o.depth < m.depth || (o.depth == m.depth && &o < &m));
    });
    if (hidden) continue;
    if (!first) out += ',';
    // A flag rather than an index decides on the comma, because hidden members are skipped and the
    // first one written need not be members[0].
    first = false;
    AppendString(out, m.field->key);
    out += ':';
    if (Error err = appendField(out, *m.field, m.addr)) return err;
  }
  out += '}';
  return {};
}

Error appendList(std::string& out, const Type& t, const void* p) {
  out += '[';
  for (std::size_t i = 0; i < t.ListLen(p); ++i) {
    if (i > 0) out += ',';
    if (Error err = appendTyped(out, *t.Elem(), t.ListIndex(const_cast<void*>(p), i))) return err;
  }
  out += ']';
  return {};
}

Error appendMap(std::string& out, const Type& t, const void* p) {
  // The entries point at the map's own elements, so the map must not change until they are
  // written.
  std::vector<std::pair<std::string, const void*>> entries;
  const Type& k = *t.Key();
  t.MapForEach(p, [&](const void* key, const void* elem) {
    std::string text;
    if (k.Kind() == Kind::String) {
      text = k.GetString(key);
    } else if (isSigned(k.Kind())) {
      appendInteger(text, k.GetInt(key));
    } else {
      appendInteger(text, k.GetUint(key));
    }
    entries.emplace_back(std::move(text), elem);
  });
  // Sorts by the key's text, integers included, so 10 comes before 9. This makes the output
  // independent of the map's iteration order.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out += '{';
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += ',';
    AppendString(out, entries[i].first);
    out += ':';
    if (Error err = appendTyped(out, *t.Elem(), entries[i].second)) return err;
  }
  out += '}';
  return {};
}

Error appendTyped(std::string& out, const Type& t, const void* p) {
  const Kind k = t.Kind();
  if (isSigned(k)) {
    appendInteger(out, t.GetInt(p));
    return {};
  }
  if (isUnsigned(k)) {
    appendInteger(out, t.GetUint(p));
    return {};
  }
  switch (k) {
    case Kind::Bool: out += t.GetBool(p) ? "true" : "false"; return {};
    case Kind::Float32: return appendFloat32(out, static_cast<float>(t.GetFloat(p)));
    case Kind::Float64: return AppendJSON(out, boost::json::value(t.GetFloat(p)));
    case Kind::String: AppendString(out, t.GetString(p)); return {};
    case Kind::Slice:
    case Kind::Array: return appendList(out, t, p);
    case Kind::Map: return appendMap(out, t, p);
    case Kind::Struct: return appendRecord(out, *t.Fields(), p);
    case Kind::Interface: return AppendValue(out, *static_cast<const Value*>(p));
    // A pointer leaves no trace in the output: what it points to is written in its place, through
    // as many levels as there are.
    case Kind::Ptr: {
      const void* target = t.GetPointer(p);
      if (!target) {
        out += "null";
        return {};
      }
      return appendTyped(out, *t.Elem(), target);
    }
    default: return Errorf("json: unsupported type: {}", t.String());
  }
}

}  // namespace

Error Unmarshal(std::string_view text, const reflect::Type& t, void* p) {
  auto node = ParseNode(text);
  if (!node) return node.error();
  // Returns before decodeNode, so at the top level even an interface variable keeps its value on
  // null; inside a container, decodeNode would empty it.
  if (node->type == NodeType::Null) return {};
  return decodeNode(t, p, *node, record::DecodeCtx{record::Format::JSON, ""});
}

Error AppendValue(std::string& out, const reflect::Value& v) {
  if (!v.IsValid()) {
    out += "null";
    return {};
  }
  // Interface elements come back through AppendValue, so a nested Value is written by its own type
  // and an empty one as null.
  return appendTyped(out, *v.Type(), v.Ptr());
}

Result<std::string> MarshalValue(const reflect::Value& v) {
  std::string out;
  // A failure drops the partial text, whereas a direct caller of AppendValue finds it still in
  // `out`.
  if (Error err = AppendValue(out, v)) return err;
  return out;
}

}  // namespace qf::util::encoding::json
