/*
 * Holds the table of basic descriptors, the navigation from one Value to the values inside it, and
 * the printer that turns a Value into source-like text. A Value pairs a descriptor with an
 * address, and its methods hand that address to the descriptor's virtual functions, which know the
 * C++ type. The base versions of those functions end in Fatal, so code must look at the kind
 * before it picks an accessor. Descriptors are compared by address, which works because TypeOf
 * hands out one object per type. GoSyntax walks a value recursively through Index and MapForEach,
 * and switches to the record's field table for structs.
 */
#include "lib/util/reflect/type.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include <fmt/format.h>

#include "lib/util/encoding/quote.hpp"

namespace qf::util::reflect {

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::Invalid: return "invalid";
    case Kind::Bool: return "bool";
    case Kind::Int: return "int";
    case Kind::Int8: return "int8";
    case Kind::Int16: return "int16";
    case Kind::Int32: return "int32";
    case Kind::Int64: return "int64";
    case Kind::Uint: return "uint";
    case Kind::Uint8: return "uint8";
    case Kind::Uint16: return "uint16";
    case Kind::Uint32: return "uint32";
    case Kind::Uint64: return "uint64";
    case Kind::Uintptr: return "uintptr";
    case Kind::Float32: return "float32";
    case Kind::Float64: return "float64";
    case Kind::Complex64: return "complex64";
    case Kind::Complex128: return "complex128";
    case Kind::Array: return "array";
    case Kind::Chan: return "chan";
    case Kind::Func: return "func";
    case Kind::Interface: return "interface";
    case Kind::Map: return "map";
    case Kind::Ptr: return "ptr";
    case Kind::Slice: return "slice";
    case Kind::String: return "string";
    case Kind::Struct: return "struct";
  }
  // Reached only by a number cast to Kind that matches no enumerator.
  return "invalid";
}

namespace {

// Relies on the order of the enumerators: Bool to Complex128 must stay contiguous, and String is
// tested apart because Array to Slice lie between them.
bool isBasicKind(Kind k) { return (k >= Kind::Bool && k <= Kind::Complex128) || k == Kind::String; }

// The seventeen descriptors, made together on first use and never changed.
struct BasicTable {
  // The C++ type and the kind in a row must agree with BasicKindOf, since TypeOf finds the
  // descriptor by kind alone; a mismatch would make the accessors read storage as the wrong type.
  detail::TypeImpl<bool> b{Kind::Bool, "bool"};
  detail::TypeImpl<Int> i{Kind::Int, "int"};
  detail::TypeImpl<std::int8_t> i8{Kind::Int8, "int8"};
  detail::TypeImpl<std::int16_t> i16{Kind::Int16, "int16"};
  detail::TypeImpl<std::int32_t> i32{Kind::Int32, "int32"};
  detail::TypeImpl<std::int64_t> i64{Kind::Int64, "int64"};
  detail::TypeImpl<Uint> u{Kind::Uint, "uint"};
  detail::TypeImpl<std::uint8_t> u8{Kind::Uint8, "uint8"};
  detail::TypeImpl<std::uint16_t> u16{Kind::Uint16, "uint16"};
  detail::TypeImpl<std::uint32_t> u32{Kind::Uint32, "uint32"};
  detail::TypeImpl<std::uint64_t> u64{Kind::Uint64, "uint64"};
  detail::TypeImpl<Uintptr> uptr{Kind::Uintptr, "uintptr"};
  detail::TypeImpl<float> f32{Kind::Float32, "float32"};
  detail::TypeImpl<double> f64{Kind::Float64, "float64"};
  detail::TypeImpl<std::complex<float>> c64{Kind::Complex64, "complex64"};
  detail::TypeImpl<std::complex<double>> c128{Kind::Complex128, "complex128"};
  detail::TypeImpl<std::string> s{Kind::String, "string"};

  // Gives null for a kind without a basic descriptor, which BasicType turns into Fatal.
  const Type* Of(Kind k) const {
    switch (k) {
      case Kind::Bool: return &b;
      case Kind::Int: return &i;
      case Kind::Int8: return &i8;
      case Kind::Int16: return &i16;
      case Kind::Int32: return &i32;
      case Kind::Int64: return &i64;
      case Kind::Uint: return &u;
      case Kind::Uint8: return &u8;
      case Kind::Uint16: return &u16;
      case Kind::Uint32: return &u32;
      case Kind::Uint64: return &u64;
      case Kind::Uintptr: return &uptr;
      case Kind::Float32: return &f32;
      case Kind::Float64: return &f64;
      case Kind::Complex64: return &c64;
      case Kind::Complex128: return &c128;
      case Kind::String: return &s;
      default: return nullptr;
    }
  }
};

// The local static is built during the first call, so initializers of globals elsewhere can
// already ask for a descriptor, and concurrent first calls are serialized by the language.
const BasicTable& basicTable() {
  static const BasicTable table;
  return table;
}

// Being noreturn, it lets the value-returning defaults below end without a return statement; this
// depends on Fatal not coming back.
[[noreturn]] void wrongKind(const Type& t, std::string_view op) {
  Fatal(fmt::format("reflect: {} of a value of type {}", op, t.String()));
}

}  // namespace

const Type& BasicType(Kind k) {
  const Type* t = basicTable().Of(k);
  if (!t) Fatal(fmt::format("reflect: {} is not a basic kind", KindName(k)));
  return *t;
}

// The kind alone is not enough: Named<Token, std::string> also has kind String but its own
// descriptor, so the addresses differ. The kind test must come first, because BasicType is fatal
// for a kind such as Slice.
bool Type::IsBasic() const { return isBasicKind(kind_) && &BasicType(kind_) == this; }

// Composite names are built from the inside out on each call: a list of maps from string to Int
// gives "[]" + "map[string]int". Named and record types print their stored name, whatever kind
// they wrap.
std::string Type::String() const {
  switch (kind_) {
    case Kind::Ptr: return "*" + elem_->String();
    case Kind::Slice: return "[]" + elem_->String();
    case Kind::Array: return fmt::format("[{}]{}", len_, elem_->String());
    case Kind::Map: return fmt::format("map[{}]{}", key_->String(), elem_->String());
    case Kind::Interface: return "interface {}";
    default: return name_;
  }
}

// TypeImpl overrides all of these and falls back to them when its C++ type does not fit the
// operation. GetInt on a string lands here, while GetInt on a uint8 does not, since the integer
// accessors accept either signedness.
bool Type::GetBool(const void*) const { wrongKind(*this, "GetBool"); }
std::int64_t Type::GetInt(const void*) const { wrongKind(*this, "GetInt"); }
std::uint64_t Type::GetUint(const void*) const { wrongKind(*this, "GetUint"); }
double Type::GetFloat(const void*) const { wrongKind(*this, "GetFloat"); }
std::complex<double> Type::GetComplex(const void*) const { wrongKind(*this, "GetComplex"); }
const std::string& Type::GetString(const void*) const { wrongKind(*this, "GetString"); }
void Type::SetBool(void*, bool) const { wrongKind(*this, "SetBool"); }
void Type::SetInt(void*, std::int64_t) const { wrongKind(*this, "SetInt"); }
void Type::SetUint(void*, std::uint64_t) const { wrongKind(*this, "SetUint"); }
void Type::SetFloat(void*, double) const { wrongKind(*this, "SetFloat"); }
void Type::SetComplex(void*, std::complex<double>) const { wrongKind(*this, "SetComplex"); }
void Type::SetString(void*, std::string) const { wrongKind(*this, "SetString"); }
void* Type::GetPointer(const void*) const { wrongKind(*this, "GetPointer"); }
std::size_t Type::ListLen(const void*) const { wrongKind(*this, "ListLen"); }
void Type::ListResize(void*, std::size_t, std::size_t) const { wrongKind(*this, "ListResize"); }
void* Type::ListIndex(void*, std::size_t) const { wrongKind(*this, "ListIndex"); }
std::size_t Type::MapLen(const void*) const { wrongKind(*this, "MapLen"); }
void Type::MapForEach(const void*, const std::function<void(const void*, const void*)>&) const {
  wrongKind(*this, "MapForEach");
}
void Type::MapSet(void*, const void*, const void*) const { wrongKind(*this, "MapSet"); }

// The caller must keep the storage at p alive for as long as the view is used, unless keep does
// so.
Value Value::View(const reflect::Type& t, void* p, std::shared_ptr<void> keep) {
  // An interface slot is seen as the value it holds.
  if (t.Kind() == reflect::Kind::Interface) return *static_cast<const Value*>(p);
  // Nothing is copied here: writes through the view's address change the original storage.
  Value v;
  v.type_ = &t;
  v.ptr_ = p;
  v.hold_ = std::move(keep);
  return v;
}

// Unlike View, this does not unwrap the interface type: the result has kind Interface and points
// to a new, absent Value, which can serve as a slot to assign into.
Value Value::Zero(const reflect::Type& t) {
  Value v;
  v.type_ = &t;
  v.hold_ = t.New();
  v.ptr_ = v.hold_.get();
  return v;
}

// Needs a present value of kind Ptr; other kinds end in Fatal inside GetPointer.
Value Value::Elem() const {
  void* target = type_->GetPointer(ptr_);
  if (!target) return {};
  // No keeper is passed because a raw pointer owns nothing, so the target must outlive the
  // returned view.
  return View(*type_->Elem(), target);
}

// Strings have no length here: they take the ListLen branch and end in Fatal.
std::size_t Value::Len() const {
  return Kind() == reflect::Kind::Map ? type_->MapLen(ptr_) : type_->ListLen(ptr_);
}

// Passing hold_ on lets an element view outlive the list Value it came from. The index is not
// checked, so i must be below Len(), and resizing the list can leave earlier element views
// dangling.
Value Value::Index(std::size_t i) const { return View(*type_->Elem(), type_->ListIndex(ptr_, i), hold_); }

void Value::MapForEach(const std::function<void(const Value&, const Value&)>& f) const {
  type_->MapForEach(ptr_, [&](const void* k, const void* e) {
    // The casts only satisfy View's signature. Keys must not be written through their view, since
    // that would break the map's ordering.
    f(View(*type_->Key(), const_cast<void*>(k), hold_), View(*type_->Elem(), const_cast<void*>(e), hold_));
  });
}

void AssignValue(const Type& t, void* dst, const Value& v) {
  // An interface slot takes any value, even an absent one, and afterwards shares v's storage
  // instead of owning a separate copy.
  if (t.Kind() == Kind::Interface) {
    *static_cast<Value*>(dst) = v;
    return;
  }
  // No conversion happens here: a Named<Token, std::string> is refused for a std::string target,
  // and so is an absent value, whose type is null.
  if (v.Type() != &t) Fatal(fmt::format("reflect: a value of another type assigned to {}", t.String()));
  t.Assign(dst, v.Ptr());
}

namespace {

std::string jsonLiteral(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "<nil>";
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: return fmt::format("{}", v.get_double());
    case boost::json::kind::string: return util::encoding::Quote(v.get_string());
    case boost::json::kind::array: {
      std::string out = "[";
      // The output already holds the opening bracket, so a size above 1 means an element was
      // written and a comma is due: 1 and "a" give [1, "a"].
      for (const auto& e : v.get_array()) out += (out.size() > 1 ? ", " : "") + jsonLiteral(e);
      return out + "]";
    }
    case boost::json::kind::object: {
      std::string out = "{";
      for (const auto& kv : v.get_object()) {
        out += (out.size() > 1 ? ", " : "") + util::encoding::Quote(kv.key()) + ":" + jsonLiteral(kv.value());
      }
      return out + "}";
    }
  }
  return "";
}

// Chooses the notation per field from its codec: a nested record recurses, a list of records
// prints each element, and anything else goes through its JSON form.
std::string recordLiteral(const record::Table& table, void* record) {
  std::string out = table.TypeName() + "{";
  bool first = true;
  for (const auto& f : table.Fields()) {
    if (!first) out += ", ";
    first = false;
    out += f.name + ":";
    void* addr = f.addr(record);
    if (const auto* sub = f.codec->RecordTable()) {
      // A field whose record is not there dereferences to null and prints as nil, which also stops
      // the recursion.
      void* r = f.codec->Deref(addr);
      out += r ? recordLiteral(*sub, r) : "nil";
    } else if (const auto* elem = f.codec->ElementTable()) {
      out += "[]" + elem->TypeName() + "{";
      for (std::size_t i = 0; i < f.codec->Len(addr); ++i) {
        out += (i ? ", " : "") + recordLiteral(*elem, f.codec->Element(addr, i));
      }
      out += "}";
    } else {
      out += jsonLiteral(f.codec->ToJSON(addr));
    }
  }
  return out + "}";
}

std::string floatLiteral(const Value& v) {
  // Float() widens to double, so the value is narrowed again to get the short float digits: 0.1f
  // prints as 0.1, not 0.10000000149011612.
  if (v.Kind() == Kind::Float32) return fmt::format("{}", static_cast<float>(v.Float()));
  return fmt::format("{}", v.Float());
}

}  // namespace

std::string GoSyntax(const Value& v) {
  const Type* t = v.Type();
  // Must precede the switch, since an absent value has no descriptor to ask for a kind.
  if (!t) return "<nil>";
  switch (t->Kind()) {
    case Kind::Bool: return v.Bool() ? "true" : "false";
    case Kind::Int:
    case Kind::Int8:
    case Kind::Int16:
    case Kind::Int32:
    case Kind::Int64: return std::to_string(v.Int());
    case Kind::Uint:
    case Kind::Uint8:
    case Kind::Uint16:
    case Kind::Uint32:
    case Kind::Uint64:
    case Kind::Uintptr: return std::to_string(v.Uint());
    case Kind::Float32:
    case Kind::Float64: return floatLiteral(v);
    case Kind::Complex64:
    case Kind::Complex128: {
      const auto c = v.Complex();
      const bool f32 = t->Kind() == Kind::Complex64;
      const std::string re = f32 ? fmt::format("{}", static_cast<float>(c.real())) : fmt::format("{}", c.real());
      const std::string im = f32 ? fmt::format("{}", static_cast<float>(c.imag())) : fmt::format("{}", c.imag());
      // A negative imaginary part brings its own sign, so the plus is added only otherwise: 1.5
      // and -2 give (1.5-2i), 1.5 and 2 give (1.5+2i).
      return "(" + re + (im.front() == '-' ? "" : "+") + im + "i)";
    }
    case Kind::String: return util::encoding::Quote(v.Text());
    case Kind::Slice:
    case Kind::Array: {
      std::string out = t->String() + "{";
      // Index unwraps interface elements, so a list of Value holding 1 and an absent value prints
      // as []interface {}{1, <nil>}.
      for (std::size_t i = 0; i < v.Len(); ++i) out += (i ? ", " : "") + GoSyntax(v.Index(i));
      return out + "}";
    }
    case Kind::Map: {
      std::string out = t->String() + "{";
      bool first = true;
      // Entries arrive in std::map's key order, so the output does not depend on insertion order.
      v.MapForEach([&](const Value& k, const Value& e) {
        out += (first ? "" : ", ") + GoSyntax(k) + ":" + GoSyntax(e);
        first = false;
      });
      return out + "}";
    }
    case Kind::Ptr: {
      // Only the address is printed and the target is never read, so pointer cycles cannot cause
      // endless recursion here.
      const void* target = t->GetPointer(v.Ptr());
      if (!target) return "(" + t->String() + ")(nil)";
      return fmt::format("({})({})", t->String(), target);
    }
    case Kind::Struct: return recordLiteral(*t->Fields(), v.Ptr());
    // An interface made by Value::Zero ends up here, as it was not unwrapped, and prints as
    // interface {}{...}.
    default: return t->String() + "{...}";
  }
}

namespace detail {
std::string Demangle(const char* name) {
  int status = 0;
  // The demangler returns a malloc'ed buffer, so it must be released with free and not delete. If
  // demangling fails, the mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(name);
}
}  // namespace detail

}  // namespace qf::util::reflect
