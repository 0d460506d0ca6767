/*
 * Turns the command line of the load generator into an Options value and holds its help text.
 * parseOptions starts from the defaults in the header, binds flags to fields through a table and
 * lets ParseFlags fill them in. Rules that involve two flags are settled after that, when both
 * values are known. The first error ends the parse and is returned in place of the options.
 */
#include "bench/ws-load/options.hpp"

#include "bench/loadgen/flags.hpp"

namespace qf::bench::ws_load {

std::string usage() {
  // The defaults named here are plain text, repeated from the initialisers of Options; a change to
  // one needs the same change in the other.
  return "usage: ws-load [options]\n"
         "  -url ws://HOST:PORT/PATH   server to load (default ws://127.0.0.1:8080/; wss:// for TLS)\n"
         "  -ca FILE                   wss: PEM certificates to verify the server against (default: the system's)\n"
         "  -insecure                  wss: verify nothing\n"
         "  -connections N             connections to open (default 1)\n"
         "  -messages M                messages per connection (default 0)\n"
         "  -duration D                send until D has passed (10s, 500ms); with -messages, whichever ends first\n"
         "  -size B                    payload bytes per message (default 64)\n"
         "  -inflight K                messages outstanding per connection (default 1)\n"
         "  -compression               offer permessage-deflate\n"
         "  -binary                    binary messages instead of text (a reply must come back as binary)\n"
         "  -hold D                    keep every connection open and idle for D after the messages\n"
         "  -procs P                   split the connections over P processes (default 1)\n"
         "  -threads T                 event loops per process (default 1)\n"
         "  -dial-concurrency C        handshakes in flight per loop (default 256)\n"
         "  -storm                     dial every connection at once, as after a restart (a reconnect storm)\n"
         "  -timeout D                 limit for one dial+handshake and for one reply (default 10s)\n"
         "  -server-pid PID            report the resident memory of that process\n"
         "  -port-range LO-HI          local ports to dial from (default: the system's range)\n"
         "  -churn                     close each connection as soon as it is open (handshakes per second)\n";
}

Result<Options> parseOptions(int argc, char** argv) {
  using namespace loadgen;
  Options o;
  // The first list holds the flags that take a value, the second the switches, bound by address.
  // Both write into o, which must therefore stay in place until parsing is done.
  const FlagTable table{
      {
          {"url", TextFlag(o.url)},
          {"ca", TextFlag(o.caFile)},
          {"connections", IntFlag(o.connections, 1)},
          {"messages", Int64Flag(o.messages, 0)},
          {"size", IntFlag(o.size, 0)},
          {"inflight", IntFlag(o.inflight, 1)},
          {"procs", IntFlag(o.procs, 1)},
          {"threads", IntFlag(o.threads, 1)},
          {"dial-concurrency", IntFlag(o.dialConcurrency, 1)},
          {"server-pid", IntFlag(o.serverPid, 1)},
          {"port-range", PortRangeFlag(o.portLow, o.portHigh)},
          {"duration", DurationFlag(o.duration)},
          {"hold", DurationFlag(o.hold)},
          {"timeout", DurationFlag(o.timeout)},
      },
      {{"compression", &o.compression}, {"binary", &o.binary}, {"storm", &o.storm}, {"insecure", &o.insecure},
       {"churn", &o.churn}},
  };
  if (auto err = ParseFlags(argc, argv, table, usage())) return err;
  // Applied after parsing, so -storm wins over -dial-concurrency in whichever order they come:
  // -storm -connections 5000 -dial-concurrency 10 gives 5000.
  if (o.storm) o.dialConcurrency = o.connections;
  // Equal numbers pass. As the default is one connection, -procs 2 without -connections is
  // refused.
  if (o.procs > o.connections) return Errorf("-procs {} is more than -connections {}", o.procs, o.connections);
  return o;
}

}  // namespace qf::bench::ws_load
