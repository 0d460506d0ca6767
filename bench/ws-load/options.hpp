#pragma once
// Command line of ws-load (the forms of bench/loadgen/flags.hpp).
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/util/errors/error.hpp"

namespace qf::bench::ws_load {

struct Options {
  std::string url = "ws://127.0.0.1:8080/";
  int connections = 1;
  std::int64_t messages = 0;  // per connection; 0 with -duration: until it passes
  int size = 64;
  int inflight = 1;
  bool compression = false;
  bool binary = false;
  std::chrono::nanoseconds duration{0};  // sending stops when it has passed
  std::chrono::nanoseconds hold{0};      // idle time with every connection open, after the messages
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};  // per dial+handshake and per reply
  int procs = 1;
  int threads = 1;
  int dialConcurrency = 256;  // handshakes in flight per thread
  bool storm = false;         // every connection dialled at once (a reconnect storm)
  int serverPid = 0;          // reports this process's resident memory when set
  // Local ports to use ("LO-HI"), per socket; empty: the system's range.
  // A small range shows the move to further source addresses without
  // opening tens of thousands of connections.
  int portLow = 0, portHigh = 0;
  // wss:// URLs: verify against this PEM file, or not at all.
  std::string caFile;
  bool insecure = false;
  // Each connection is closed as soon as it is open: -connections counts
  // handshakes, and the open rate is the handshake rate.
  bool churn = false;
};

// Parses argv; the error text says what was wrong.
Result<Options> parseOptions(int argc, char** argv);

std::string usage();

}  // namespace qf::bench::ws_load
