#include "bench/ws-load/options.hpp"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>

namespace qf::bench::ws_load {

namespace {

template <class Int>
Error parseInt(const std::string& name, const std::string& v, Int& out, Int min) {
  Int x{};
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), x);
  if (ec != std::errc() || p != v.data() + v.size()) return Errorf("invalid value {:?} for -{}", v, name);
  if (x < min) return Errorf("-{} must be at least {}", name, min);
  out = x;
  return {};
}

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(const std::string& s) {
  static const std::pair<std::string_view, double> units[] = {{"ns", 1},  {"us", 1e3}, {"ms", 1e6},
                                                              {"s", 1e9}, {"m", 60e9}, {"h", 3600e9}};
  std::size_t end = 0;
  while (end < s.size() && (std::isdigit(static_cast<unsigned char>(s[end])) || s[end] == '.')) ++end;
  if (end == 0) return Errorf("invalid duration {:?}", s);
  double x = 0;
  try {
    std::size_t used = 0;
    x = std::stod(s.substr(0, end), &used);
    if (used != end) return Errorf("invalid duration {:?}", s);  // "1.2.3s"
  } catch (...) {
    return Errorf("invalid duration {:?}", s);
  }
  const std::string_view unit = std::string_view(s).substr(end);
  double scale = unit.empty() ? 1e9 : 0;
  for (const auto& [name, f] : units)
    if (unit == name) scale = f;
  if (scale == 0) return Errorf("invalid duration {:?}", s);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(x * scale)));
}

std::string usage() {
  return "usage: ws-load [options]\n"
         "  -url ws://HOST:PORT/PATH   server to load (default ws://127.0.0.1:8080/)\n"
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
         "  -timeout D                 limit for one dial+handshake and for one reply (default 10s)\n"
         "  -server-pid PID            report the resident memory of that process\n"
         "  -port-range LO-HI          local ports to dial from (default: the system's range)\n";
}

Result<Options> parseOptions(int argc, char** argv) {
  Options o;
  using Setter = std::function<Error(const std::string&, const std::string&)>;
  auto duration = [](std::chrono::nanoseconds& d) -> Setter {
    return [&d](const std::string& n, const std::string& v) -> Error {
      auto r = parseDuration(v);
      if (!r) return r.error();
      if (r->count() < 0) return Errorf("-{} must not be negative", n);
      d = *r;
      return {};
    };
  };
  const std::map<std::string, Setter, std::less<>> valued = {
      {"url",
       [&](const std::string&, const std::string& v) {
         o.url = v;
         return Error();
       }},
      {"connections", [&](const std::string& n, const std::string& v) { return parseInt(n, v, o.connections, 1); }},
      {"messages",
       [&](const std::string& n, const std::string& v) { return parseInt<std::int64_t>(n, v, o.messages, 0); }},
      {"size", [&](const std::string& n, const std::string& v) { return parseInt(n, v, o.size, 0); }},
      {"inflight", [&](const std::string& n, const std::string& v) { return parseInt(n, v, o.inflight, 1); }},
      {"procs", [&](const std::string& n, const std::string& v) { return parseInt(n, v, o.procs, 1); }},
      {"threads", [&](const std::string& n, const std::string& v) { return parseInt(n, v, o.threads, 1); }},
      {"dial-concurrency",
       [&](const std::string& n, const std::string& v) { return parseInt(n, v, o.dialConcurrency, 1); }},
      {"server-pid", [&](const std::string& n, const std::string& v) { return parseInt(n, v, o.serverPid, 1); }},
      {"port-range",
       [&](const std::string& n, const std::string& v) -> Error {
         auto dash = v.find('-');
         if (dash == std::string::npos) return Errorf("invalid value {:?} for -{}", v, n);
         if (auto e = parseInt(n, v.substr(0, dash), o.portLow, 1)) return e;
         if (auto e = parseInt(n, v.substr(dash + 1), o.portHigh, o.portLow)) return e;
         if (o.portHigh > 65535) return Errorf("-{} ends above 65535", n);
         return {};
       }},
      {"duration", duration(o.duration)},
      {"hold", duration(o.hold)},
      {"timeout", duration(o.timeout)},
  };
  const std::map<std::string, bool*, std::less<>> flags = {{"compression", &o.compression}, {"binary", &o.binary}};

  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') return Errorf("unexpected argument {:?}", arg);
    arg.erase(0, arg[1] == '-' ? 2 : 1);
    std::string value;
    bool hasValue = false;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
      hasValue = true;
    }
    if (arg == "h" || arg == "help") return Error::New(usage());
    if (auto f = flags.find(arg); f != flags.end()) {
      *f->second = !hasValue || value == "true" || value == "1";
      continue;
    }
    auto s = valued.find(arg);
    if (s == valued.end()) return Errorf("unknown option -{}\n{}", arg, usage());
    if (!hasValue) {
      if (i + 1 >= argc) return Errorf("option -{} needs a value", arg);
      value = argv[++i];
    }
    if (auto err = s->second(arg, value)) return err;
  }
  if (o.procs > o.connections) return Errorf("-procs {} is more than -connections {}", o.procs, o.connections);
  return o;
}

}  // namespace qf::bench::ws_load
