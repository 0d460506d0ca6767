#pragma once
// A buffer of one fixed size that is taken from its loop's pool only while it
// holds bytes. An idle connection then holds no read or write buffer; tens of
// thousands of idle connections share the few a loop's busy ones use.
#include <cstddef>
#include <cstdint>
#include <memory>

namespace qf::server::socket {

class LentBuffer {
 public:
  explicit LentBuffer(std::size_t size) : size_(size) {}
  ~LentBuffer() { Release(); }
  LentBuffer(const LentBuffer&) = delete;
  LentBuffer& operator=(const LentBuffer&) = delete;

  // Always the configured size, held or not.
  std::size_t size() const { return size_; }
  bool Held() const { return p_ != nullptr; }
  // The bytes; takes a buffer from the pool when none is held.
  std::uint8_t* data() {
    if (!p_) take();
    return p_.get();
  }
  // The bytes if held, else null; never takes one.
  std::uint8_t* Peek() const { return p_.get(); }
  // Gives the buffer back to the pool of the calling thread; its bytes are
  // lost.
  void Release();

  // Buffers of `size` bytes the calling thread's pool keeps for reuse.
  static std::size_t PoolFree(std::size_t size);

 private:
  void take();

  std::size_t size_;
  std::unique_ptr<std::uint8_t[]> p_;
};

}  // namespace qf::server::socket
