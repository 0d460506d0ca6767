#pragma once
// Type descriptors and the any value.
//
// A Type describes one C++ type the way the conversion family and the
// parameter binding see it: its kind, its name (basic and named types),
// what it is built from (element, key, length, field table) and how values
// of it are stored. TypeOf<T>() gives the one descriptor of T.
//
// C++ types and the types they stand for:
//   bool; int8_t, int16_t, int32_t (int), int64_t (long); reflect::Int
//   (long long) is "int"; uint8_t ... uint64_t; reflect::Uint (unsigned
//   long long) is "uint"; reflect::Uintptr is "uintptr"; float "float32",
//   double "float64"; std::complex<float> "complex64", std::complex<double>
//   "complex128"; std::string "string".
//   std::vector<T> a list, std::array<T, N> a fixed-size array,
//   std::map<K, V> a map (K a string or an integer), T* a pointer, a type
//   with a field table (lib/util/record) a record, Value the interface that
//   holds anything.
//   Named types are types of their own: an enum (named after its C++ name),
//   or Named<Tag, T> for a basic T (named Tag::name).
//
// A Value is an any value: absent, or a type together with storage of that
// type. Values made from C++ values own a copy; values reached through a
// pointer, a list element or a map entry are views of that storage.
#include <array>
#include <complex>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lib/util/errors/error.hpp"
#include "lib/util/record/record.hpp"

namespace qf::util::reflect {

enum class Kind : std::uint8_t {
  Invalid,
  Bool,
  Int,
  Int8,
  Int16,
  Int32,
  Int64,
  Uint,
  Uint8,
  Uint16,
  Uint32,
  Uint64,
  Uintptr,
  Float32,
  Float64,
  Complex64,
  Complex128,
  Array,
  Chan,
  Func,
  Interface,
  Map,
  Ptr,
  Slice,
  String,
  Struct,
};

// "bool", "int8", ..., "ptr", "slice", "struct"; "invalid" for an absent value.
std::string_view KindName(Kind k);

// The 64-bit integer types that are not int64/uint64, and uintptr.
using Int = long long;
using Uint = unsigned long long;
enum class Uintptr : std::uintptr_t {};

// A named type over a basic type: struct Token { static constexpr
// std::string_view name = "Token"; }; Named<Token, std::string>.
template <class TagT, class T>
struct Named {
  using Tag = TagT;
  T value{};
  friend bool operator==(const Named&, const Named&) = default;
};

class Value;

class Type {
 public:
  virtual ~Type() = default;

  reflect::Kind Kind() const { return kind_; }
  // The type's own name: a basic type's, a named type's or a record's;
  // empty for lists, arrays, maps, pointers and the interface.
  const std::string& Name() const { return name_; }
  // How messages print the type: the name, or "*int", "[]string",
  // "[3]int", "map[string]int", "interface {}".
  std::string String() const;
  // Element of a list, array, map or pointer; key of a map.
  const Type* Elem() const { return elem_; }
  const Type* Key() const { return key_; }
  // Length of a fixed-size array.
  std::size_t Len() const { return len_; }
  // The field table of a record.
  const record::Table* Fields() const { return fields_; }
  // Whether this is one of the seventeen basic types (not a named one).
  bool IsBasic() const;

  // Storage of one value of the type.
  virtual std::shared_ptr<void> New() const = 0;  // a zero value
  virtual void SetZero(void* p) const = 0;
  // Copies src over dst; both hold this type. Fatal for a type that cannot
  // be copied (a record holding a unique_ptr).
  virtual void Assign(void* dst, const void* src) const = 0;

  // Scalars, by kind: integers sign- or zero-extended, floats widened.
  virtual bool GetBool(const void* p) const;
  virtual std::int64_t GetInt(const void* p) const;
  virtual std::uint64_t GetUint(const void* p) const;
  virtual double GetFloat(const void* p) const;
  virtual std::complex<double> GetComplex(const void* p) const;
  virtual const std::string& GetString(const void* p) const;
  virtual void SetBool(void* p, bool v) const;
  virtual void SetInt(void* p, std::int64_t v) const;  // cut to the width
  virtual void SetUint(void* p, std::uint64_t v) const;
  virtual void SetFloat(void* p, double v) const;
  virtual void SetComplex(void* p, std::complex<double> v) const;
  virtual void SetString(void* p, std::string v) const;
  // Pointers: the address held (null when empty).
  virtual void* GetPointer(const void* p) const;
  // Lists and arrays.
  virtual std::size_t ListLen(const void* p) const;
  virtual void ListResize(void* p, std::size_t n, std::size_t capacity) const;  // lists only
  virtual void* ListIndex(void* p, std::size_t i) const;
  // Maps: each entry in the map's order; an entry set replaces one with an
  // equal key.
  virtual std::size_t MapLen(const void* p) const;
  virtual void MapForEach(const void* p, const std::function<void(const void* key, const void* elem)>& f) const;
  virtual void MapSet(void* p, const void* key, const void* elem) const;

  Type(reflect::Kind kind, std::string name, const Type* elem = nullptr, const Type* key = nullptr,
       std::size_t len = 0, const record::Table* fields = nullptr)
      : kind_(kind), name_(std::move(name)), elem_(elem), key_(key), len_(len), fields_(fields) {}

 private:
  reflect::Kind kind_;
  std::string name_;
  const Type* elem_;
  const Type* key_;
  std::size_t len_;
  const record::Table* fields_;
};

// The descriptor of a basic kind (Bool ... Complex128, String); made once,
// before first use, and kept for the life of the process.
const Type& BasicType(Kind k);

template <class T>
const Type& TypeOf();

namespace detail {

template <class T>
struct IsNamed : std::false_type {};
template <class Tag, class T>
struct IsNamed<Named<Tag, T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, std::size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsMap : std::false_type {};
template <class K, class V>
struct IsMap<std::map<K, V>> : std::true_type {};

// The kind of a basic C++ type; Invalid for any other type.
template <class T>
constexpr Kind BasicKindOf() {
  if constexpr (std::is_same_v<T, bool>) return Kind::Bool;
  else if constexpr (std::is_same_v<T, Int>) return Kind::Int;
  else if constexpr (std::is_same_v<T, std::int8_t>) return Kind::Int8;
  else if constexpr (std::is_same_v<T, std::int16_t>) return Kind::Int16;
  else if constexpr (std::is_same_v<T, std::int32_t>) return Kind::Int32;
  else if constexpr (std::is_same_v<T, std::int64_t>) return Kind::Int64;
  else if constexpr (std::is_same_v<T, Uint>) return Kind::Uint;
  else if constexpr (std::is_same_v<T, std::uint8_t>) return Kind::Uint8;
  else if constexpr (std::is_same_v<T, std::uint16_t>) return Kind::Uint16;
  else if constexpr (std::is_same_v<T, std::uint32_t>) return Kind::Uint32;
  else if constexpr (std::is_same_v<T, std::uint64_t>) return Kind::Uint64;
  else if constexpr (std::is_same_v<T, Uintptr>) return Kind::Uintptr;
  else if constexpr (std::is_same_v<T, float>) return Kind::Float32;
  else if constexpr (std::is_same_v<T, double>) return Kind::Float64;
  else if constexpr (std::is_same_v<T, std::complex<float>>) return Kind::Complex64;
  else if constexpr (std::is_same_v<T, std::complex<double>>) return Kind::Complex128;
  else if constexpr (std::is_same_v<T, std::string>) return Kind::String;
  else return Kind::Invalid;
}

}  // namespace detail

// The C++ types that have a descriptor.
template <class T>
concept Reflectable =
    !std::is_const_v<T> && !std::is_reference_v<T> &&
    (detail::BasicKindOf<T>() != Kind::Invalid || std::is_enum_v<T> || detail::IsNamed<T>::value ||
     detail::IsVector<T>::value || detail::IsArray<T>::value || detail::IsMap<T>::value || std::is_pointer_v<T> ||
     std::is_same_v<T, Value> || record::Record<T>);

class Value {
 public:
  // Absent.
  Value() = default;
  Value(std::nullptr_t) {}
  // A copy of a C++ value, of type TypeOf<T>(). A pointer is kept as the
  // pointer: the value it points to is not copied.
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, Value> && Reflectable<std::remove_cvref_t<T>>)
  Value(T&& v) {
    using D = std::remove_cvref_t<T>;
    auto held = std::make_shared<D>(std::forward<T>(v));
    ptr_ = held.get();
    hold_ = std::move(held);
    type_ = &TypeOf<D>();
  }
  Value(const char* s) : Value(std::string(s ? s : "")) {}
  Value(std::string_view s) : Value(std::string(s)) {}

  // A view of storage of type t at p; `keep` keeps that storage alive.
  static Value View(const reflect::Type& t, void* p, std::shared_ptr<void> keep = {});
  // A new zero value of type t.
  static Value Zero(const reflect::Type& t);

  bool IsValid() const { return type_ != nullptr; }
  // Null for an absent value.
  const reflect::Type* Type() const { return type_; }
  reflect::Kind Kind() const { return type_ ? type_->Kind() : reflect::Kind::Invalid; }
  void* Ptr() const { return ptr_; }

  // Scalars, as Type's getters.
  bool Bool() const { return type_->GetBool(ptr_); }
  std::int64_t Int() const { return type_->GetInt(ptr_); }
  std::uint64_t Uint() const { return type_->GetUint(ptr_); }
  double Float() const { return type_->GetFloat(ptr_); }
  std::complex<double> Complex() const { return type_->GetComplex(ptr_); }
  const std::string& Text() const { return type_->GetString(ptr_); }

  // A pointer's target (absent for an empty pointer); the element i of a
  // list or array; each entry of a map. An element that is an interface
  // gives the value it holds.
  Value Elem() const;
  std::size_t Len() const;
  Value Index(std::size_t i) const;
  void MapForEach(const std::function<void(const Value& key, const Value& elem)>& f) const;

  // The C++ value when this holds exactly T.
  template <class T>
  const T* As() const {
    return type_ == &TypeOf<T>() ? static_cast<const T*>(ptr_) : nullptr;
  }

 private:
  const reflect::Type* type_ = nullptr;
  std::shared_ptr<void> hold_;
  void* ptr_ = nullptr;
};

// Stores v (which holds exactly t, or anything when t is the interface) in
// storage of type t at dst.
void AssignValue(const Type& t, void* dst, const Value& v);

// %#v: the value in source-literal notation ("abc" quoted, 42, true, <nil>,
// []int{1, 2}, map[string]int{"a":1}, Record{Field:1}, (*int)(0x...)).
std::string GoSyntax(const Value& v);

namespace detail {

std::string Demangle(const char* name);

// The representation of scalars: T itself, the underlying type of an
// enum, or the wrapped type of Named.
template <class U>
struct UnderOf {
  using type = U;
};
template <class Tag, class U>
struct UnderOf<Named<Tag, U>> {
  using type = U;
};
template <class U>
  requires std::is_enum_v<U>
struct UnderOf<U> {
  using type = std::underlying_type_t<U>;
};

// Storage operations shared by every descriptor of C++ type T.
template <class T>
class TypeImpl : public Type {
 public:
  using Type::Type;

  std::shared_ptr<void> New() const override { return std::make_shared<T>(); }
  void SetZero(void* p) const override {
    if constexpr (std::is_copy_assignable_v<T> || std::is_move_assignable_v<T>) {
      *static_cast<T*>(p) = T{};
    } else {
      Fatal("reflect: a value of this type cannot be reset");
    }
  }
  void Assign(void* dst, const void* src) const override {
    if constexpr (std::is_copy_assignable_v<T>) {
      *static_cast<T*>(dst) = *static_cast<const T*>(src);
    } else {
      Fatal("reflect: a value of this type cannot be copied");
    }
  }

  bool GetBool(const void* p) const override {
    if constexpr (std::is_same_v<Under, bool>) return under(p);
    else return Type::GetBool(p);
  }
  std::int64_t GetInt(const void* p) const override {
    if constexpr (std::is_integral_v<Under> && !std::is_same_v<Under, bool>) return static_cast<std::int64_t>(under(p));
    else return Type::GetInt(p);
  }
  std::uint64_t GetUint(const void* p) const override {
    if constexpr (std::is_integral_v<Under> && !std::is_same_v<Under, bool>) {
      return static_cast<std::uint64_t>(under(p));
    } else {
      return Type::GetUint(p);
    }
  }
  double GetFloat(const void* p) const override {
    if constexpr (std::is_floating_point_v<Under>) return static_cast<double>(under(p));
    else return Type::GetFloat(p);
  }
  std::complex<double> GetComplex(const void* p) const override {
    if constexpr (IsComplex) return std::complex<double>(under(p));
    else return Type::GetComplex(p);
  }
  const std::string& GetString(const void* p) const override {
    if constexpr (std::is_same_v<Under, std::string>) return under(p);
    else return Type::GetString(p);
  }
  void SetBool(void* p, bool v) const override {
    if constexpr (std::is_same_v<Under, bool>) setUnder(p, v);
    else Type::SetBool(p, v);
  }
  void SetInt(void* p, std::int64_t v) const override {
    if constexpr (std::is_integral_v<Under> && !std::is_same_v<Under, bool>) setUnder(p, static_cast<Under>(v));
    else Type::SetInt(p, v);
  }
  void SetUint(void* p, std::uint64_t v) const override {
    if constexpr (std::is_integral_v<Under> && !std::is_same_v<Under, bool>) setUnder(p, static_cast<Under>(v));
    else Type::SetUint(p, v);
  }
  void SetFloat(void* p, double v) const override {
    if constexpr (std::is_floating_point_v<Under>) setUnder(p, static_cast<Under>(v));
    else Type::SetFloat(p, v);
  }
  void SetComplex(void* p, std::complex<double> v) const override {
    if constexpr (IsComplex) setUnder(p, Under(v));
    else Type::SetComplex(p, v);
  }
  void SetString(void* p, std::string v) const override {
    if constexpr (std::is_same_v<Under, std::string>) setUnder(p, std::move(v));
    else Type::SetString(p, std::move(v));
  }
  void* GetPointer(const void* p) const override {
    if constexpr (std::is_pointer_v<T>) return const_cast<void*>(static_cast<const void*>(*static_cast<const T*>(p)));
    else return Type::GetPointer(p);
  }
  std::size_t ListLen(const void* p) const override {
    if constexpr (IsVector<T>::value || IsArray<T>::value) return static_cast<const T*>(p)->size();
    else return Type::ListLen(p);
  }
  void ListResize(void* p, std::size_t n, std::size_t capacity) const override {
    if constexpr (IsVector<T>::value) {
      auto& v = *static_cast<T*>(p);
      v.clear();
      v.reserve(capacity);
      v.resize(n);
    } else {
      Type::ListResize(p, n, capacity);
    }
  }
  void* ListIndex(void* p, std::size_t i) const override {
    if constexpr (IsVector<T>::value || IsArray<T>::value) return &(*static_cast<T*>(p))[i];
    else return Type::ListIndex(p, i);
  }
  std::size_t MapLen(const void* p) const override {
    if constexpr (IsMap<T>::value) return static_cast<const T*>(p)->size();
    else return Type::MapLen(p);
  }
  void MapForEach(const void* p, const std::function<void(const void*, const void*)>& f) const override {
    if constexpr (IsMap<T>::value) {
      for (const auto& [k, v] : *static_cast<const T*>(p)) f(&k, &v);
    } else {
      Type::MapForEach(p, f);
    }
  }
  void MapSet(void* p, const void* key, const void* elem) const override {
    if constexpr (IsMap<T>::value) {
      using K = typename T::key_type;
      using V = typename T::mapped_type;
      if constexpr (std::is_copy_constructible_v<V>) {
        static_cast<T*>(p)->insert_or_assign(*static_cast<const K*>(key), *static_cast<const V*>(elem));
      } else {
        Fatal("reflect: a map element of this type cannot be copied");
      }
    } else {
      Type::MapSet(p, key, elem);
    }
  }

 private:
  using Under = typename UnderOf<T>::type;
  static constexpr bool IsComplex =
      std::is_same_v<Under, std::complex<float>> || std::is_same_v<Under, std::complex<double>>;

  // A reference for strings and Named, a copy for enums.
  static decltype(auto) under(const void* p) {
    const T& t = *static_cast<const T*>(p);
    if constexpr (IsNamed<T>::value) return (t.value);
    else if constexpr (std::is_enum_v<T>) return static_cast<Under>(t);
    else return (t);
  }
  static void setUnder(void* p, Under v) {
    T& t = *static_cast<T*>(p);
    if constexpr (IsNamed<T>::value) t.value = std::move(v);
    else t = static_cast<T>(std::move(v));
  }
};

template <class T>
constexpr Kind NamedKind() {
  if constexpr (std::is_enum_v<T>) return BasicKindOf<std::underlying_type_t<T>>();
  else return BasicKindOf<decltype(T::value)>();
}

template <class T>
std::string NamedName() {
  if constexpr (IsNamed<T>::value) return std::string(T::Tag::name);
  else return Demangle(typeid(T).name());
}

}  // namespace detail

template <class T>
const Type& TypeOf() {
  static_assert(Reflectable<T>, "no type descriptor for this C++ type");
  using detail::TypeImpl;
  if constexpr (detail::BasicKindOf<T>() != Kind::Invalid) {
    return BasicType(detail::BasicKindOf<T>());
  } else if constexpr (std::is_same_v<T, Value>) {
    static const TypeImpl<Value> t(Kind::Interface, "");
    return t;
  } else if constexpr (std::is_enum_v<T> || detail::IsNamed<T>::value) {
    static_assert(detail::NamedKind<T>() != Kind::Invalid, "a named type wraps a basic type");
    static const TypeImpl<T> t(detail::NamedKind<T>(), detail::NamedName<T>());
    return t;
  } else if constexpr (detail::IsVector<T>::value) {
    static const TypeImpl<T> t(Kind::Slice, "", &TypeOf<typename T::value_type>());
    return t;
  } else if constexpr (detail::IsArray<T>::value) {
    static const TypeImpl<T> t(Kind::Array, "", &TypeOf<typename T::value_type>(), nullptr,
                               std::tuple_size_v<T>);
    return t;
  } else if constexpr (detail::IsMap<T>::value) {
    using K = typename T::key_type;
    static_assert(std::is_same_v<K, std::string> ||
                      (std::is_integral_v<K> && !std::is_same_v<K, bool> && !std::is_same_v<K, char>),
                  "map keys are strings or integers");
    static const TypeImpl<T> t(Kind::Map, "", &TypeOf<typename T::mapped_type>(), &TypeOf<K>());
    return t;
  } else if constexpr (std::is_pointer_v<T>) {
    static const TypeImpl<T> t(Kind::Ptr, "", &TypeOf<std::remove_pointer_t<T>>());
    return t;
  } else {
    static const TypeImpl<T> t(Kind::Struct, record::TableOf<T>().TypeName(), nullptr, nullptr, 0,
                               &record::TableOf<T>());
    return t;
  }
}

}  // namespace qf::util::reflect
