#pragma once
// Command line of gateway-load (the forms of bench/loadgen/flags.hpp).
#include <chrono>
#include <cstdint>
#include <string>

#include "lib/util/errors/error.hpp"

namespace qf::bench::gateway_load {

enum class Mode { relay, fanout, pushrate, stream, slow, idle, burst };

struct Options {
  Mode mode = Mode::relay;
  std::string url = "ws://127.0.0.1:8080/webapp";  // the member path, without the token
  std::string key = "quenFall-private.key";        // signs the member tokens
  std::string redis = "127.0.0.1:6379";            // where the push modes PUBLISH
  std::string channel = "/webapp";
  int connections = 100;
  // Sessions are spread over member-0 .. member-(members-1); 0: up to 100
  // (fanout: 1, stream: one member per session, slow: 2).
  int members = 0;
  int memberOffset = 0;  // the members are member-(offset) .. member-(offset+members-1)
  int inflight = 1;  // relay: requests outstanding per connection
  int size = 0;      // relay: characters of the echoed parameter (16); slow, burst: bytes of a bulk push (16 KiB)
  std::chrono::nanoseconds duration{std::chrono::seconds(10)};  // relay, and the paced push modes
  int rounds = 5;                                               // fanout: publishes, one after the other
  int rate = 2000;                                              // pushrate, stream, slow: messages per second
  std::int64_t messages = 0;   // pushrate, stream: this many PUBLISHes flat out instead of -rate for -duration
  int publishers = 2;          // pushrate, stream: Redis connections publishing side by side
  std::int64_t slowBytes = 8 << 20;  // slow: bytes published to the session that never reads
  int receiveBuffer = 4096;          // slow: SO_RCVBUF of that session
  std::chrono::nanoseconds hold{std::chrono::seconds(5)};       // idle: time with every session open
  std::chrono::nanoseconds timeout{std::chrono::seconds(10)};   // per dial and per awaited answer
  int threads = 4;
  int dialConcurrency = 128;  // handshakes in flight per loop
  bool storm = false;         // every session dialled at once (a reconnect storm)
  int serverPid = 0;          // reports this process's resident memory when set
  int publisherCpu = -1;      // the core the publishing threads run on; -1: the process's own
  int portLow = 0, portHigh = 0;
};

Result<Options> parseOptions(int argc, char** argv);

std::string usage();

}  // namespace qf::bench::gateway_load
