/*
 * Keeps attributes in a short list searched front to back, and passes lookups and removals that
 * miss on to the parent. Writes stay in the context they are made on, so setting a key the parent
 * also holds shadows it rather than changing it. Lookups share the lock; setting, removing and
 * moving take it exclusively.
 */
#include "lib/util/context/context.hpp"

#include <algorithm>
#include <mutex>

#include "lib/util/errors/error.hpp"

namespace qf::util::context {

defaultContext::defaultContext(ContextPtr parent) : parent(std::move(parent)), attributes(std::in_place) {}

defaultContext::defaultContext(defaultContext&& other) noexcept : parent(other.parent) {
  std::unique_lock lock(other.mtx);
  attributes = std::move(other.attributes);
  // A moved-from optional still counts as engaged, so without the reset mustBeInitialized would
  // accept the source.
  other.attributes.reset();
}

void defaultContext::mustBeInitialized() const {
  if (!attributes) qf::Fatal("Attribute Manager: must be initialized");
}

defaultContext::Map::const_iterator defaultContext::find(const Key& key) const {
  return std::find_if(attributes->begin(), attributes->end(), [&key](const auto& a) { return a.first == key; });
}

bool defaultContext::ContainsAttribute(const Key& key) const {
  mustBeInitialized();
  std::shared_lock lock(mtx);
  if (find(key) != attributes->end()) return true;
  return parent != nullptr && parent->ContainsAttribute(key);
}

std::any defaultContext::GetAttribute(const Key& key) const {
  mustBeInitialized();
  std::shared_lock lock(mtx);
  if (auto it = find(key); it != attributes->end()) return it->second;
  if (parent != nullptr) return parent->GetAttribute(key);
  return {};
}

ContextPtr defaultContext::Parent() const { return parent; }

// A key missing here is removed from the parent instead, so a child can change its parent. Where
// both hold the key, one call removes the child's value and the parent's shows again.
void defaultContext::RemoveAttribute(const Key& key) {
  mustBeInitialized();
  std::unique_lock lock(mtx);
  if (auto it = find(key); it != attributes->end()) {
    attributes->erase(it);
    return;
  }
  if (parent != nullptr) parent->RemoveAttribute(key);
}

void defaultContext::SetAttribute(const Key& key, std::any value) {
  mustBeInitialized();
  if (key.Absent()) qf::Fatal("nil key");
  if (!key.Comparable()) qf::Fatal("key is not comparable");
  std::unique_lock lock(mtx);
  if (auto it = find(key); it != attributes->end()) {
    // find gives a const iterator; its distance from the start leads to the writable element.
    attributes->begin()[it - attributes->cbegin()].second = std::move(value);
    return;
  }
  attributes->emplace_back(key, std::move(value));
}

ContextPtr NewContext(ContextPtr parent) { return std::make_shared<defaultContext>(std::move(parent)); }

}  // namespace qf::util::context
