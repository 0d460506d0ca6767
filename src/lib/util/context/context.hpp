#pragma once
// Attribute contexts: small thread-safe maps from keys to values with an
// optional parent to which missing keys are referred. The server keeps one per
// running server and one per WebSocket connection.
#include <any>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <utility>
#include <vector>

namespace qf::util::context {

// The key type of every attribute this system stores. A ContextKey never
// equals a plain std::string with the same text: keys compare by type first.
class ContextKey {
 public:
  ContextKey() = default;
  explicit ContextKey(std::string text) : text_(std::move(text)) {}
  explicit ContextKey(const char* text) : text_(text) {}

  const std::string& String() const noexcept { return text_; }

  friend bool operator==(const ContextKey&, const ContextKey&) = default;

 private:
  std::string text_;
};

// A key of any type. Two keys are equal when they hold the same type and
// equal values. A default key (or one made from nullptr) is the absent key; a
// key whose type has no operator== can be built but never stored.
class Key {
 public:
  Key() = default;
  Key(std::nullptr_t) {}  // NOLINT: the absent key
  // String literals become std::string keys, not pointer keys.
  Key(const char* text) : Key(std::string(text)) {}  // NOLINT

  template <class T>
    requires(!std::is_same_v<std::decay_t<T>, Key> && !std::is_same_v<std::decay_t<T>, std::nullptr_t> &&
             !std::is_same_v<std::decay_t<T>, const char*> && !std::is_array_v<std::remove_reference_t<T>>)
  Key(T&& value)  // NOLINT: implicit so any key value can be passed directly
      : holder_(std::make_shared<const Holder<std::decay_t<T>>>(std::forward<T>(value))) {}

  bool Absent() const noexcept { return holder_ == nullptr; }
  bool Comparable() const noexcept { return holder_ == nullptr || holder_->Comparable(); }

  // The held value, or nullptr when the key holds another type.
  template <class T>
  const T* As() const noexcept {
    if (holder_ == nullptr || holder_->Type() != typeid(T)) return nullptr;
    return &static_cast<const Holder<T>*>(holder_.get())->value;
  }

  friend bool operator==(const Key& a, const Key& b) noexcept {
    if (a.holder_ == b.holder_) return a.holder_ == nullptr || a.holder_->Comparable();
    if (a.holder_ == nullptr || b.holder_ == nullptr) return false;
    return a.holder_->Equals(*b.holder_);
  }

  std::size_t Hash() const noexcept { return holder_ ? holder_->Hash() : 0; }

  struct Hasher {
    std::size_t operator()(const Key& k) const noexcept { return k.Hash(); }
  };

 private:
  struct HolderBase {
    virtual ~HolderBase() = default;
    virtual const std::type_info& Type() const noexcept = 0;
    virtual bool Comparable() const noexcept = 0;
    virtual bool Equals(const HolderBase& other) const noexcept = 0;
    virtual std::size_t Hash() const noexcept = 0;
  };

  template <class T>
  struct Holder final : HolderBase {
    template <class U>
    explicit Holder(U&& v) : value(std::forward<U>(v)) {}
    const std::type_info& Type() const noexcept override { return typeid(T); }
    bool Comparable() const noexcept override { return std::equality_comparable<T>; }
    bool Equals(const HolderBase& other) const noexcept override {
      if constexpr (std::equality_comparable<T>) {
        if (other.Type() != typeid(T)) return false;
        return value == static_cast<const Holder&>(other).value;
      } else {
        return false;
      }
    }
    std::size_t Hash() const noexcept override {
      std::size_t h = std::type_index(typeid(T)).hash_code();
      if constexpr (std::is_same_v<T, ContextKey>) {
        h ^= std::hash<std::string>{}(value.String()) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      } else if constexpr (requires(const T& v) { std::hash<T>{}(v); }) {
        h ^= std::hash<T>{}(value) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
      }
      return h;
    }
    T value;
  };

  std::shared_ptr<const HolderBase> holder_;
};

// An attribute context. Values are std::any; an empty std::any is an absent
// value, which may be stored like any other.
class Context {
 public:
  virtual ~Context() = default;

  virtual bool ContainsAttribute(const Key& key) const = 0;
  virtual std::any GetAttribute(const Key& key) const = 0;
  virtual std::shared_ptr<Context> Parent() const = 0;
  virtual void RemoveAttribute(const Key& key) = 0;
  virtual void SetAttribute(const Key& key, std::any value) = 0;
};

using ContextPtr = std::shared_ptr<Context>;

// The one implementation of Context. Lookups that miss locally go on to the
// parent while this context's lock is held, so locks are always taken child
// first; a parent is fixed at creation, so a context cannot become its own
// ancestor.
class defaultContext final : public Context {
 public:
  explicit defaultContext(ContextPtr parent = nullptr);
  // A moved-from context has no map: any use of it other than Parent() is a
  // programming error and ends the process.
  defaultContext(defaultContext&& other) noexcept;
  defaultContext(const defaultContext&) = delete;
  defaultContext& operator=(const defaultContext&) = delete;
  defaultContext& operator=(defaultContext&&) = delete;

  bool ContainsAttribute(const Key& key) const override;
  std::any GetAttribute(const Key& key) const override;
  ContextPtr Parent() const override;
  void RemoveAttribute(const Key& key) override;
  void SetAttribute(const Key& key, std::any value) override;

 private:
  // A context holds a handful of attributes: a flat list searched in order
  // takes a fraction of a hash map's memory and is as quick at that size.
  using Map = std::vector<std::pair<Key, std::any>>;
  void mustBeInitialized() const;
  Map::const_iterator find(const Key& key) const;

  ContextPtr parent;
  std::optional<Map> attributes;  // in place: an empty context allocates nothing
  mutable std::shared_mutex mtx;
};

// A new defaultContext with an empty map.
ContextPtr NewContext(ContextPtr parent = nullptr);

// The attribute under `key` as a T, or nothing when it is missing, absent or
// of another type.
template <class T>
std::optional<T> AttributeAs(const Context& ctx, const Key& key) {
  std::any v = ctx.GetAttribute(key);
  if (const T* p = std::any_cast<T>(&v)) return *p;
  return std::nullopt;
}

}  // namespace qf::util::context
