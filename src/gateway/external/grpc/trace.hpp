#pragma once
// W3C Trace Context for the central API: each relayed call starts a trace
// of its own, sent as the "traceparent" request metadata, so that the
// central API's records of a call and the gateway's log entries about it
// share one trace id.
#include <array>
#include <cstdint>
#include <string>

namespace qf::gateway::external::grpc {

struct TraceParent {
  std::array<std::uint8_t, 16> TraceID{};
  std::array<std::uint8_t, 8> ParentID{};

  // "00-<32 hex trace id>-<16 hex parent id>-01": version 00, sampled, so
  // that the central API records its side of the call.
  std::string Header() const;
  // The trace id in lower-case hex, as the header and log entries write it.
  std::string TraceIDHex() const;
};

// Random ids, neither of them all zero (which the format reserves). From a
// per-thread generator seeded by OpenSSL's CSPRNG: a call costs no system
// call and no lock.
TraceParent NewTraceParent();

}  // namespace qf::gateway::external::grpc
