#pragma once
// What the value writer (writer.cpp) and the rewriter of JSON texts
// (rewriter.cpp) share: the output they write into and the writing of
// strings and numbers, so that both put the same bytes on the wire.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace qf::util::encoding::json::detail {

// Output written by pointer into room made ahead, so that a piece costs
// stores instead of a checked append per character. The string has its
// final size again when the sink goes.
class Sink {
 public:
  Sink(std::string& s, std::size_t expected) : s_(s), at_(s.size()) { s_.resize(at_ + expected); }
  ~Sink() { s_.resize(at_); }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // Room for n more bytes; write there, then call wrote.
  [[gnu::always_inline]] char* room(std::size_t n) {
    if (s_.size() - at_ < n) [[unlikely]] grow(n);
    return s_.data() + at_;
  }
  void wrote(const char* end) { at_ = static_cast<std::size_t>(end - s_.data()); }

  void put(char c) {
    *room(1) = c;
    ++at_;
  }
  void put(std::string_view t) {
    std::memcpy(room(t.size()), t.data(), t.size());
    at_ += t.size();
  }

  std::size_t size() const { return at_; }
  char* data() { return s_.data(); }
  void truncate(std::size_t n) { at_ = n; }

 private:
  [[gnu::noinline]] void grow(std::size_t n) { s_.resize(std::max(at_ + n, 2 * s_.size())); }

  std::string& s_;
  std::size_t at_;
};

// The most a number takes (writeDouble, writeNumberText): 17 digits, a
// sign, a point and an exponent, or 21 places and a sign, or "0." and 5
// zeros before 17 digits.
inline constexpr std::size_t maxNumber = 32;

// An integer a double holds exactly is its own shortest form.
constexpr bool isExactInDouble(std::int64_t n) { return n > -(std::int64_t{1} << 53) && n < (std::int64_t{1} << 53); }

// s as a JSON string, quotes included.
void writeString(Sink& out, std::string_view s);

// A finite number in its shortest round-trip form, at p (room for
// maxNumber); returns the end.
char* writeDouble(char* p, double f);

// A finite number written from its own text when that is its shortest form;
// null when this cannot tell (writeDouble then).
char* writeNumberText(char* p, double f, std::string_view text);

}  // namespace qf::util::encoding::json::detail
