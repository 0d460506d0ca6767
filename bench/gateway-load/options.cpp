#include "bench/gateway-load/options.hpp"

#include <algorithm>

#include "bench/loadgen/flags.hpp"
#include "lib/util/encoding/quote.hpp"

namespace qf::bench::gateway_load {

using util::encoding::Quote;

std::string usage() {
  return "usage: gateway-load -mode relay|fanout|pushrate|stream|slow|idle|burst [options]\n"
         "  -url ws://HOST:PORT/PATH   the member path (default ws://127.0.0.1:8080/webapp)\n"
         "  -key FILE                  RSA private key that signs the tokens (default quenFall-private.key)\n"
         "  -connections N             sessions to open (default 100)\n"
         "  -members M                 spread the sessions over M members (default 100 or fewer; fanout 1;\n"
         "                             stream: one member per session)\n"
         "  -member-offset K           the members are member-K .. member-(K+M-1) (default 0)\n"
         "  -threads T                 event loops (default 4)\n"
         "  -dial-concurrency C        handshakes in flight per loop (default 128)\n"
         "  -storm                     dial every session at once, as after a restart (a reconnect storm)\n"
         "  -timeout D                 limit for one dial and for one awaited answer (default 10s)\n"
         "  -server-pid PID            report the resident memory of that process\n"
         "  -port-range LO-HI          local ports to dial from (default: the system's range)\n"
         "  -publisher-cpu N           run the publishing on core N alone (default: the process's cores)\n"
         " relay: JSON-RPC demo.echo calls, every answer checked against its request\n"
         "  -inflight K                requests outstanding per connection (default 1)\n"
         "  -size B                    characters of the echoed parameter (default 16)\n"
         "  -duration D                (default 10s)\n"
         " fanout: one PUBLISH by member to every session of member-0, timed to the last receipt\n"
         "  -redis HOST:PORT           (default 127.0.0.1:6379); -channel NAME (default /webapp)\n"
         "  -rounds R                  publishes, one after the other (default 5)\n"
         " stream: PUBLISH by session id, round-robin over the sessions, every push checked to arrive\n"
         "   once and in order per session; pushrate: the same with the sessions spread over 100 members\n"
         "  -rate N                    messages per second (default 2000) for -duration D; -redis; -channel\n"
         "  -messages N                instead: N PUBLISHes flat out, pipelined\n"
         "  -publishers P              Redis connections publishing side by side (default 2)\n"
         " slow: two sessions; the first never reads (its receive buffer small), the second reads\n"
         "   stamped pushes published at -rate for -duration, with -slow-bytes of -size pushes to the\n"
         "   first in between; the first is read back afterwards, to see how it was closed\n"
         "  -size B                    bytes of one push to the non-reader (default 16384)\n"
         "  -slow-bytes N              bytes published to the non-reader in all (default 8388608)\n"
         "  -receive-buffer B          its SO_RCVBUF (default 4096)\n"
         " idle: hold every session open and idle\n"
         "  -hold D                    (default 5s)\n"
         " burst: sessions of member-0 that never read (-receive-buffer each) get -rounds pushes of -size\n"
         "   bytes by member; the server's resident memory (-server-pid) before, at its highest during\n"
         "   -hold, and -hold after the sessions closed\n";
}

Result<Options> parseOptions(int argc, char** argv) {
  using namespace loadgen;
  Options o;
  std::string mode = "relay";
  const FlagTable table{
      {
          {"mode", TextFlag(mode)},
          {"url", TextFlag(o.url)},
          {"key", TextFlag(o.key)},
          {"redis", TextFlag(o.redis)},
          {"channel", TextFlag(o.channel)},
          {"connections", IntFlag(o.connections, 1)},
          {"members", IntFlag(o.members, 1)},
          {"member-offset", IntFlag(o.memberOffset, 0)},
          {"inflight", IntFlag(o.inflight, 1)},
          {"size", IntFlag(o.size, 1)},
          {"duration", DurationFlag(o.duration)},
          {"rounds", IntFlag(o.rounds, 1)},
          {"rate", IntFlag(o.rate, 1)},
          {"messages", Int64Flag(o.messages, 1)},
          {"publishers", IntFlag(o.publishers, 1)},
          {"slow-bytes", Int64Flag(o.slowBytes, 1)},
          {"receive-buffer", IntFlag(o.receiveBuffer, 1)},
          {"hold", DurationFlag(o.hold)},
          {"timeout", DurationFlag(o.timeout)},
          {"threads", IntFlag(o.threads, 1)},
          {"dial-concurrency", IntFlag(o.dialConcurrency, 1)},
          {"server-pid", IntFlag(o.serverPid, 1)},
          {"publisher-cpu", IntFlag(o.publisherCpu, 0)},
          {"port-range", PortRangeFlag(o.portLow, o.portHigh)},
      },
      {{"storm", &o.storm}},
  };
  if (auto err = ParseFlags(argc, argv, table, usage())) return err;
  if (mode == "relay") o.mode = Mode::relay;
  else if (mode == "fanout") o.mode = Mode::fanout;
  else if (mode == "pushrate") o.mode = Mode::pushrate;
  else if (mode == "stream") o.mode = Mode::stream;
  else if (mode == "slow") o.mode = Mode::slow;
  else if (mode == "idle") o.mode = Mode::idle;
  else if (mode == "burst") o.mode = Mode::burst;
  else return Errorf("unknown -mode {} (relay, fanout, pushrate, stream, slow, idle or burst)", Quote(mode));
  if (o.mode == Mode::slow) o.connections = o.members = 2;
  if (o.storm) o.dialConcurrency = o.connections;
  if (o.members == 0) {
    if (o.mode == Mode::fanout || o.mode == Mode::burst) o.members = 1;
    else if (o.mode == Mode::stream) o.members = o.connections;
    else o.members = std::min(o.connections, 100);
  }
  if (o.size == 0) o.size = o.mode == Mode::slow || o.mode == Mode::burst ? 16384 : 16;
  if (o.members > o.connections) return Errorf("-members {} is more than -connections {}", o.members, o.connections);
  if (o.redis.find(':') == std::string::npos) return Errorf("-redis {} is not HOST:PORT", Quote(o.redis));
  return o;
}

}  // namespace qf::bench::gateway_load
