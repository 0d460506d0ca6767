#pragma once
// What every load generator counts per connection and merges across its
// loops: opens and the errors by step, when opening and running began and
// ended, the latency histogram and the first few error texts.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bench/loadgen/histogram.hpp"

namespace qf::bench::loadgen {

struct ConnStats {
  std::int64_t attempted = 0, opened = 0, dialErrors = 0, handshakeErrors = 0, readErrors = 0, writeErrors = 0;
  std::int64_t openStart = std::numeric_limits<std::int64_t>::max(), openEnd = 0;
  std::int64_t runStart = std::numeric_limits<std::int64_t>::max(), runEnd = 0;
  Histogram hist;
  std::vector<std::string> errors;  // the first few texts, for the report

  void note(const std::string& text) {
    if (errors.size() < 5 && std::find(errors.begin(), errors.end(), text) == errors.end()) errors.push_back(text);
  }

  void Merge(const ConnStats& o) {
    attempted += o.attempted;
    opened += o.opened;
    dialErrors += o.dialErrors;
    handshakeErrors += o.handshakeErrors;
    readErrors += o.readErrors;
    writeErrors += o.writeErrors;
    openStart = std::min(openStart, o.openStart);
    openEnd = std::max(openEnd, o.openEnd);
    runStart = std::min(runStart, o.runStart);
    runEnd = std::max(runEnd, o.runEnd);
    hist.Merge(o.hist);
    for (const auto& e : o.errors) note(e);
  }
};

}  // namespace qf::bench::loadgen
