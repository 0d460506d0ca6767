#pragma once
// Latency histogram with log-linear buckets: 64 sub-buckets per power of two,
// so a percentile is exact to within about 1.6 %. Fixed size, cheap to merge
// and to pass between processes as text.
#include <array>
#include <bit>
#include <cstdint>
#include <sstream>
#include <string>

namespace qf::bench::loadgen {

class Histogram {
 public:
  static constexpr int kSubBits = 6;
  static constexpr int kSub = 1 << kSubBits;
  static constexpr int kBuckets = (64 - kSubBits + 1) * kSub;

  void Record(std::uint64_t ns) {
    ++counts_[index(ns)];
    ++total_;
  }

  void Merge(const Histogram& o) {
    for (int i = 0; i < kBuckets; ++i) counts_[i] += o.counts_[i];
    total_ += o.total_;
  }

  std::uint64_t Total() const { return total_; }

  // The smallest recorded value class holding fraction q of all samples,
  // as the upper edge of its bucket; 0 without samples.
  std::uint64_t Quantile(double q) const {
    if (total_ == 0) return 0;
    auto want = static_cast<std::uint64_t>(q * static_cast<double>(total_));
    if (want >= total_) want = total_ - 1;
    std::uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += counts_[i];
      if (seen > want) return upper(i);
    }
    return upper(kBuckets - 1);
  }

  // "i:count i:count ..." for the buckets in use.
  std::string Encode() const {
    std::ostringstream out;
    for (int i = 0; i < kBuckets; ++i)
      if (counts_[i]) out << i << ':' << counts_[i] << ' ';
    return out.str();
  }

  bool Decode(const std::string& s) {
    std::istringstream in(s);
    std::string item;
    while (in >> item) {
      auto colon = item.find(':');
      if (colon == std::string::npos) return false;
      int i = std::stoi(item.substr(0, colon));
      std::uint64_t c = std::stoull(item.substr(colon + 1));
      if (i < 0 || i >= kBuckets) return false;
      counts_[i] += c;
      total_ += c;
    }
    return true;
  }

  static int index(std::uint64_t v) {
    if (v < kSub) return static_cast<int>(v);
    int msb = 63 - std::countl_zero(v);
    int shift = msb - kSubBits;
    return (shift + 1) * kSub + static_cast<int>((v >> shift) - kSub);
  }

  static std::uint64_t upper(int i) {
    if (i < kSub) return static_cast<std::uint64_t>(i);
    int shift = i / kSub - 1;
    std::uint64_t sub = static_cast<std::uint64_t>(i % kSub) + kSub;
    return ((sub + 1) << shift) - 1;
  }

 private:
  std::array<std::uint64_t, kBuckets> counts_{};
  std::uint64_t total_ = 0;
};

}  // namespace qf::bench::loadgen
