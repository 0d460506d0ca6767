#pragma once
// Where the memory of a waiting handler comes from: what an idle
// connection keeps pending, and what a busy one parks and wakes many times
// a second.
#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include <boost/asio/bind_allocator.hpp>

#include "lib/asio/asio.hpp"

namespace qf {

// The heap at each allocation's own size. A type of its own: Asio gives an
// operation whose handler names std::allocator its per-thread recycled
// blocks all the same.
template <class T>
struct OwnSizeAllocator {
  using value_type = T;
  OwnSizeAllocator() noexcept = default;
  template <class U>
  OwnSizeAllocator(const OwnSizeAllocator<U>&) noexcept {}  // NOLINT: rebinding
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
  template <class U>
  bool operator==(const OwnSizeAllocator<U>&) const noexcept {
    return true;
  }
};

// Gives a handler its operation's memory from the heap at its own size.
// Asio's per-thread recycling would hand a small, long-waiting operation
// whatever cached block is at least as large (often a coroutine frame's),
// and an idle connection would keep that whole block.
template <class Handler>
auto LongWait(Handler&& h) {
  return asio::bind_allocator(OwnSizeAllocator<void>(), std::forward<Handler>(h));
}

// Room for one parked handler inside the record that parks it: parking and
// waking then take no allocation, and an idle wait holds no block of its
// own. One room serves one waiter that parks again only once its last
// handler was called (a coroutine that is resumed before it parks anew), so
// the room needs no bookkeeping, and a handler destroyed uncalled (the loop's
// teardown) may take its room's owner with it. A handler too large for the
// room goes to the heap at its own size.
struct HandlerRoom {
  // A resumed coroutine's handler, with this allocator, takes 24 bytes.
  static constexpr std::size_t kSize = 24;
  alignas(void*) unsigned char bytes[kSize];
};

template <class T>
class RoomAllocator {
 public:
  using value_type = T;
  explicit RoomAllocator(HandlerRoom& room) noexcept : room_(&room) {}
  template <class U>
  RoomAllocator(const RoomAllocator<U>& other) noexcept : room_(other.room_) {}

  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= HandlerRoom::kSize && alignof(T) <= alignof(void*)) return reinterpret_cast<T*>(room_->bytes);
    return std::allocator<T>().allocate(n);
  }
  // Compares addresses only: the room may be gone by now.
  void deallocate(T* p, std::size_t n) noexcept {
    if (static_cast<void*>(p) == static_cast<void*>(room_)) return;
    std::allocator<T>().deallocate(p, n);
  }

  template <class U>
  bool operator==(const RoomAllocator<U>& other) const noexcept {
    return room_ == other.room_;
  }

 private:
  template <class U>
  friend class RoomAllocator;
  HandlerRoom* room_;
};

template <class Handler>
auto InRoom(HandlerRoom& room, Handler&& h) {
  return asio::bind_allocator(RoomAllocator<void>(room), std::forward<Handler>(h));
}

}  // namespace qf
