#!/usr/bin/env bash
# Takes the gateway figures of bench/RESULTS.md end to end: the central API
# ceiling (bench_rpc), the relay through the gateway, push fan-out by member,
# push rate by session id, the per-session push stream (flat out and paced),
# a slow consumer beside a reader, idle memory per session with a heaptrack
# breakdown, and the start-up time of scripts/run-local.sh.
#
#   bench/gateway.sh [SECTION...]   sections: ceiling relay fanout pushrate stream streampaced slow
#                                   idle storm held heldtls admin heap startup (default: all of
#                                   them, in that order), and burst syscalls (not in the default)
#
# A push section named with "-bounded" after it (stream-bounded) runs with a
# 1 MiB bound on what a session queues: the gateway's "maxQueuedBytes" and
# the peer's MAX_QUEUED_BYTES. `burst`: the gateway's resident memory while
# sessions that do not read hold large pushes, and after they closed.
# `syscalls`: system calls per push on the flat stream (perf stat).
#
# The push sections (fanout pushrate stream streampaced slow) start a fresh
# gateway for each run. With PEER set to a command that serves members the
# same way (started as `$PEER PORT REDIS_HOST:PORT PUBLIC_KEY_PEM` on
# GW_CPUS), each of their runs is followed by the same run against a fresh
# peer: gateway, peer, gateway, peer, ... GW_SERVER_SETTINGS adds members to
# the gateway's "serverHandler" (e.g. '"maxQueuedBytes": 1048576'), and
# GW_SECTIONS sections of its own to config.json (e.g. '"memberToken":
# {"closeAtExpiry": true}'). MEMBERS,
# MESSAGES, RATE and ROUNDS change the stream's sessions, its flat-out count,
# the paced rate and the fan-out's publishes.
# GW runs another gateway binary (a path relative to the repository), for
# alternating runs of two builds. PEER=node is the Node.js peer of
# bench/node-peer (ws and ioredis, installed with npm into build/node-peer).
# PUB_CPU puts the load's publishing on a core of its own, REDIS_CPUS
# redis-server on its own cores (default BACKEND_CPUS).
#
# Release build first: cmake --preset release && cmake --build --preset release -j 8
# Everything runs in a scratch folder (kept, its path is printed): a
# redis-server, tools/demo-api, an RSA key pair and one config.json per
# gateway started. The gateway is pinned to GW_CPUS, the load to LOAD_CPUS,
# redis-server and the demo API to BACKEND_CPUS. Each figure is taken
# REPEAT times; the median is left to the reader of the output.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
GW_CPUS=${GW_CPUS:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-9}
BACKEND_CPUS=${BACKEND_CPUS:-10-12}
REPEAT=${REPEAT:-3}
DUR=${DUR:-10s}
MEMBERS=${MEMBERS:-2000}
MESSAGES=${MESSAGES:-200000}
RATE=${RATE:-20000}
ROUNDS=${ROUNDS:-20}
PEER=${PEER:-}
GW_SERVER_SETTINGS=${GW_SERVER_SETTINGS:-}
GIVEN_SERVER_SETTINGS=$GW_SERVER_SETTINGS
# The load comes from one address: its handshakes are not bounded unless asked.
GW_HANDSHAKES_PER_ADDRESS=${GW_HANDSHAKES_PER_ADDRESS:-1048576}
GW_SECTIONS=${GW_SECTIONS:-}
PUB_CPU=${PUB_CPU:-}
REDIS_CPUS=${REDIS_CPUS:-$BACKEND_CPUS}
BOUND=1048576  # the bound of the "-bounded" sections
SECTIONS=("$@")
[ ${#SECTIONS[@]} -gt 0 ] || SECTIONS=(ceiling relay fanout pushrate stream streampaced slow idle storm held heldtls admin heap startup)

GW=${GW:-build/release/quenfall-gateway}  # another build to compare: a path relative to the repository
if [ "$PEER" = node ]; then
  command -v npm >/dev/null || { echo "PEER=node needs node and npm" >&2; exit 2; }
  mkdir -p build/node-peer
  cp bench/node-peer/package.json bench/node-peer/peer.js build/node-peer/
  [ -d build/node-peer/node_modules/ioredis ] || (cd build/node-peer && npm install --no-audit --no-fund --silent)
  PEER="node $root/build/node-peer/peer.js"
fi
LOAD=build/release/bench/gateway-load
for f in "$GW" "$LOAD" build/release/tools/demo-api build/release/bench/bench_rpc; do
  [ -x "$f" ] || { echo "missing $f: build the release preset first" >&2; exit 2; }
done
ulimit -n "$(ulimit -Hn)"

scratch=$(mktemp -d -t qf-gwbench.XXXXXX)
echo "scratch folder: $scratch"
started=()
cleanup() {
  for p in "${started[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}
run() { echo "\$ $*  (load average $(cut -d' ' -f1 /proc/loadavg))"; "$@" || echo "(exit status $?)"; echo; }

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$scratch/quenFall-private.key" 2>/dev/null
openssl pkey -in "$scratch/quenFall-private.key" -pubout -out "$scratch/quenFall-public.pem"
key=$scratch/quenFall-private.key

redis_port=$(free_port)
# No output limit for subscribers: a flat-out stream runs far ahead of the
# gateway, and Redis would otherwise drop its subscription at 32 MB queued.
taskset -c "$REDIS_CPUS" redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no \
  --client-output-buffer-limit "pubsub 0 0 0" --dir "$scratch" >"$scratch/redis.log" 2>&1 &
started+=($!)
api_port=$(free_port)
taskset -c "$BACKEND_CPUS" build/release/tools/demo-api -address "127.0.0.1:$api_port" >"$scratch/demo-api.log" 2>&1 &
started+=($!)
wait_port "$redis_port"
wait_port "$api_port"

# start_gateway NAME [maxConcurrentCalls] [wrapper...]: a gateway of its own
# config folder on a free port; sets $gw_pid and $gw_url.
start_gateway() {
  local name=$1 calls=${2:-0}; shift 2 || shift $#
  local dir=$scratch/$name port
  port=$(free_port)
  mkdir -p "$dir"
  cp "$scratch/quenFall-private.key" "$scratch/quenFall-public.pem" "$dir/"
  cat >"$dir/config.json" <<JSON
{
  "serverHandler": { "name": "quenfall-gateway", "network": "tcp", "address": "127.0.0.1:$port",
                     "maxHandshakesPerAddress": $GW_HANDSHAKES_PER_ADDRESS${GW_SERVER_SETTINGS:+, $GW_SERVER_SETTINGS} },
  "external": {
    "grpc": { "network": "tcp", "address": "127.0.0.1:$api_port", "maxConcurrentCalls": $calls },
    "redis": { "network": "tcp", "address": "127.0.0.1:$redis_port" }
  }${GW_SECTIONS:+, $GW_SECTIONS}
}
JSON
  (cd "$dir" && exec taskset -c "$GW_CPUS" "$@" "$root/$GW" -config-dir "$dir") >"$dir/gateway.log" 2>&1 &
  gw_pid=$!
  started+=("$gw_pid")
  gw_url="ws://127.0.0.1:$port/webapp"
  wait_port "$port"
  echo "gateway $name: pid $gw_pid, $gw_url, maxConcurrentCalls $calls, cores $GW_CPUS"
}
# start_peer NAME: the PEER command on GW_CPUS; sets $gw_pid and $gw_url.
start_peer() {
  local dir=$scratch/$1 port
  port=$(free_port)
  mkdir -p "$dir"
  # shellcheck disable=SC2086 # PEER is a command line
  taskset -c "$GW_CPUS" ${PEER_ENV:-} $PEER "$port" "127.0.0.1:$redis_port" "$scratch/quenFall-public.pem" >"$dir/peer.log" 2>&1 &
  gw_pid=$!
  started+=("$gw_pid")
  gw_url="ws://127.0.0.1:$port/webapp"
  wait_port "$port"
  echo "peer $1: pid $gw_pid, $gw_url, cores $GW_CPUS: $PEER"
}
stop_gateway() {
  kill -TERM "$gw_pid" 2>/dev/null || true
  wait "$gw_pid" 2>/dev/null || true
}

L=(taskset -c "$LOAD_CPUS" "$LOAD" -key "$key" -redis "127.0.0.1:$redis_port" ${PUB_CPU:+-publisher-cpu "$PUB_CPU"})

# slow_entries DIR: what the server logged about slow consumers, with its time.
slow_entries() { grep -hi "too slow" "$1"/*.log | head -3 | sed 's/^/  server log: /' || true; }

# push_runs NAME CALLS LOAD-OPTION...: REPEAT rounds of one load run against
# a fresh gateway (maxConcurrentCalls CALLS), then, with PEER, a fresh peer.
push_runs() {
  local name=$1${PEER_ENV:+-bounded} calls=$2 i
  shift 2
  for i in $(seq "$REPEAT"); do
    start_gateway "$name$i" "$calls"
    run "${L[@]}" -url "$gw_url" "$@"
    stop_gateway
    slow_entries "$scratch/$name$i"
    if [ -n "$PEER" ]; then
      start_peer "$name-peer$i"
      run "${L[@]}" -url "$gw_url" "$@"
      stop_gateway
      slow_entries "$scratch/$name-peer$i"
    fi
  done
}

# sys_calls PID SECONDS: the system calls PID makes in that time, by name.
sys_calls() {
  perf stat --per-thread -x, -e 'syscalls:sys_enter_epoll_wait,syscalls:sys_enter_futex,syscalls:sys_enter_sendmsg,syscalls:sys_enter_write,syscalls:sys_enter_writev,syscalls:sys_enter_recvfrom,syscalls:sys_enter_read' \
    -p "$1" -- sleep "$2" 2>&1 | awk -F, '$2 ~ /^[0-9]+$/ && $2 > 0 { printf "  %-28s %-32s %s\n", $1, $4, $2 }'
}

for section in "${SECTIONS[@]}"; do
  # The same section with every session's queue bounded.
  GW_SERVER_SETTINGS=$GIVEN_SERVER_SETTINGS
  PEER_ENV=
  if [[ $section == *-bounded ]]; then
    section=${section%-bounded}
    GW_SERVER_SETTINGS="\"maxQueuedBytes\": $BOUND"
    PEER_ENV="env MAX_QUEUED_BYTES=$BOUND"
    echo "== bounded: $GW_SERVER_SETTINGS"
  fi
  case $section in
    ceiling)
      echo "== sequential Exec straight to the demo API (the relay's ceiling)"
      for _ in $(seq "$REPEAT"); do
        run env QF_CENTRAL_API="127.0.0.1:$api_port" taskset -c "$LOAD_CPUS" build/release/bench/bench_rpc \
          --benchmark_filter=Exec --benchmark_min_time=2
      done
      ;;
    relay)
      echo "== relay: 100 connections, JSON-RPC demo.echo through the gateway"
      start_gateway relay 0
      for _ in $(seq "$REPEAT"); do
        run "${L[@]}" -url "$gw_url" -mode relay -connections 100 -inflight 1 -duration "$DUR" -threads 4
      done
      run "${L[@]}" -url "$gw_url" -mode relay -connections 1 -inflight 1 -duration "$DUR" -threads 1
      stop_gateway
      start_gateway relay8 8
      for _ in $(seq "$REPEAT"); do
        run "${L[@]}" -url "$gw_url" -mode relay -connections 100 -inflight 1 -duration "$DUR" -threads 4
      done
      stop_gateway
      ;;
    fanout)
      echo "== push fan-out: one PUBLISH by member to 10,000 sessions, the median of $ROUNDS"
      push_runs fanout 0 -mode fanout -connections 10000 -rounds "$ROUNDS" -threads 4
      ;;
    pushrate)
      echo "== push rate: 2,000 messages/s by session id over 10,000 sessions"
      push_runs pushrate 8 -mode pushrate -connections 10000 -rate 2000 -duration "$DUR" -threads 4
      ;;
    stream)
      echo "== per-session stream: $MESSAGES PUBLISHes by session id flat out over $MEMBERS members"
      push_runs stream 8 -mode stream -connections "$MEMBERS" -messages "$MESSAGES" -threads 4
      ;;
    streampaced)
      echo "== per-session stream: $RATE messages/s by session id over $MEMBERS members"
      push_runs streampaced 8 -mode stream -connections "$MEMBERS" -rate "$RATE" -duration "$DUR" -threads 4
      ;;
    slow)
      echo "== slow consumer: 8 MiB in 16 KiB pushes to a member that never reads, 2,000/s to one that reads"
      push_runs slow 0 -mode slow -rate 2000 -duration 4s -size 16384 -slow-bytes 8388608 -receive-buffer 4096 \
        -timeout 5s -threads 2
      ;;
    burst)
      echo "== memory: large pushes to sessions that never read, and after they closed"
      for i in $(seq "$REPEAT"); do
        for shape in "200 10485760 1" "5000 65536 20"; do
          read -r n size rounds <<<"$shape"
          start_gateway "burst$i-$n" 0
          sleep 1
          run "${L[@]}" -url "$gw_url" -mode burst -connections "$n" -size "$size" -rounds "$rounds" \
            -receive-buffer 4096 -hold 3s -threads 4 -server-pid "$gw_pid"
          stop_gateway
        done
      done
      ;;
    syscalls)
      sys_messages=${SYS_MESSAGES:-1000000}
      echo "== system calls per push: $sys_messages PUBLISHes by session id flat out over $MEMBERS members"
      for i in $(seq "$REPEAT"); do
        for who in gateway peer; do
          [ "$who" = peer ] && [ -z "$PEER" ] && continue
          if [ "$who" = gateway ]; then start_gateway "syscalls$i" 8; else start_peer "syscalls-peer$i"; fi
          "${L[@]}" -url "$gw_url" -mode stream -connections "$MEMBERS" -messages "$sys_messages" -threads 4 \
            >"$scratch/syscalls-$who$i.txt" 2>&1 &
          load=$!
          # The sessions open and learn their ids first; the count covers the stream.
          until grep -q . "$scratch/syscalls-$who$i.txt" 2>/dev/null; do sleep 0.1; done
          sleep 2
          echo "$who: system calls in 2 s of the stream (pid $gw_pid and its threads); pushes in them: the rate below x 2"
          sys_calls "$gw_pid" 2
          wait "$load" || true
          grep -E "^(published|received|deliveries)" "$scratch/syscalls-$who$i.txt" | sed 's/^/  /'
          stop_gateway
        done
      done
      ;;
    idle)
      echo "== 15,000 idle member sessions, a fresh gateway each time"
      for i in $(seq "$REPEAT"); do
        start_gateway "idle$i" 0
        sleep 1
        run "${L[@]}" -url "$gw_url" -mode idle -connections 15000 -hold 5s -threads 4 -server-pid "$gw_pid"
        stop_gateway
      done
      ;;
    storm)
      echo "== 10,000 member sessions dialled at once, then at the default pace; RSS 10 s after the last opened"
      for i in $(seq "$REPEAT"); do
        for pace in -storm ""; do
          start_gateway "storm$i${pace:+s}" 0
          sleep 1
          # shellcheck disable=SC2086 # an empty pace is no option
          run "${L[@]}" -url "$gw_url" -mode idle -connections 10000 -hold 10s -threads 4 $pace -server-pid "$gw_pid"
          stop_gateway
        done
      done
      ;;
    held|heldtls)
      # One-byte handshakes from four addresses (127.0.0.2-5) beside an
      # honest member upgrading from 127.0.0.1 every 50 ms; the packaged
      # handshake bound per address (32) and serving settings.
      scheme=ws
      settings='"writeTimeout": 10000000000, "maxQueuedBytes": 1048576'
      if [ "$section" = heldtls ]; then
        scheme=wss
        [ -f "$scratch/tls.pem" ] || openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
          -keyout "$scratch/tls.key" -out "$scratch/tls.pem" -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>/dev/null
        settings="$settings, \"tls\": {\"certFile\": \"$scratch/tls.pem\", \"keyFile\": \"$scratch/tls.key\"}"
      fi
      # PyJWT of the system Python (python3-jwt), as the integration tests use.
      token=$(/usr/bin/python3 -c 'import jwt, sys, time; t = int(time.time()); print(jwt.encode({"sub": "honest", "iat": t - 5, "exp": t + 3600}, open(sys.argv[1]).read(), algorithm="RS256"))' "$key")
      echo "== $scheme: 1,000 stalled one-byte handshakes held open, then 100 new ones a second, beside an honest member"
      for i in $(seq "$REPEAT"); do
        for load in "--connections 1000" "--rate 100"; do
          GW_HANDSHAKES_PER_ADDRESS=${HELD_PER_ADDRESS:-32} GW_SERVER_SETTINGS=$settings start_gateway "$section$i" 32
          url="$scheme://${gw_url#ws://}"
          # shellcheck disable=SC2086 # $load is two words
          run taskset -c "$LOAD_CPUS" python3 bench/hostile.py onebyte --url "$url" --probe-url "$url?authToken=$token" \
            $load --duration "${HELD_SECONDS:-30}"
          stop_gateway
        done
      done
      ;;
    admin)
      echo "== /readyz every 50 ms from 127.0.0.1 while 1,000 one-byte requests are held on the admin port"
      for i in $(seq "$REPEAT"); do
        gw_admin_port=$(free_port)
        GW_SECTIONS="\"admin\": {\"address\": \"127.0.0.1:$gw_admin_port\"}" start_gateway "admin$i" 32
        sleep 1
        run taskset -c "$LOAD_CPUS" python3 bench/hostile.py onebyte --url "ws://127.0.0.1:$gw_admin_port/" \
          --probe-get /readyz --connections 1000 --duration "${HELD_SECONDS:-30}"
        stop_gateway
      done
      ;;
    heap)
      if ! command -v heaptrack >/dev/null; then
        echo "== heaptrack is not installed: heap breakdown left out"
        continue
      fi
      echo "== heaptrack: what 2,000 idle member sessions hold"
      start_gateway heap 0 heaptrack -o "$scratch/heap/heaptrack.gateway"
      sleep 2
      # heaptrack (a shell script) runs the gateway as its child. That child
      # is killed in the middle of the hold, so that what it still holds
      # ("leaked") is what the idle sessions hold, without the allocations
      # that opening and closing them make; the load then sees 1006 closes.
      inner=$(pgrep -P "$gw_pid" -x quenfall-gatewa)
      "${L[@]}" -url "$gw_url" -mode idle -connections 2000 -hold 10s -threads 4 -server-pid "$inner" \
        >"$scratch/heap/load.txt" 2>&1 &
      load=$!
      sleep 6
      kill -KILL "$inner" 2>/dev/null || true
      wait "$load" 2>/dev/null || true
      wait "$gw_pid" 2>/dev/null || true
      head -2 "$scratch/heap/load.txt"
      heaptrack_print -f "$scratch/heap/heaptrack.gateway.zst" --print-peaks 0 --print-allocators 0 \
        --print-temporary 0 --print-leaks 1 --peak-limit 40 --sub-peak-limit 2 >"$scratch/heap/held.txt" || true
      # Each site still holding memory, by its first frame, per session;
      # sites with fewer than one call per two sessions belong to the process.
      python3 - "$scratch/heap/held.txt" 2000 <<'PY'
import re, sys
units = {"": 1, "B": 1, "K": 1024, "M": 1024**2, "G": 1024**3}
lines = open(sys.argv[1]).read().splitlines()
sessions = int(sys.argv[2])
total = 0
for i, l in enumerate(lines):
    m = re.match(r"^([0-9.]+)([KMG]?)B? leaked over (\d+) calls from$", l)
    if m and i + 1 < len(lines):
        size = float(m.group(1)) * units[m.group(2)]
        calls = int(m.group(3)) / sessions
        if calls < 0.5:
            continue
        total += size
        first = lines[i + 1].strip().replace("(anonymous namespace)", "{anon}")
        site = re.sub(r"\(.*", "", first) + (" [coroutine body]" if "[clone .actor]" in first else "")
        print(f"{size / sessions:8.0f} B/session  {calls:5.1f} calls/session  {site}")
    if l.startswith(("peak heap memory consumption", "total memory leaked")):
        print(l)
print(f"{total / sessions:8.0f} B/session in the sites above")
PY
      ;;
    startup)
      echo "== scripts/run-local.sh on a built tree until the gateway accepts connections"
      for _ in $(seq "$REPEAT"); do
        port=$(free_port)
        t0=$(date +%s.%N)
        QF_LOCAL_PORT=$port setsid scripts/run-local.sh >"$scratch/run-local.log" 2>&1 &
        rl=$!
        until (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do sleep 0.005; done
        t1=$(date +%s.%N)
        awk -v a="$t0" -v b="$t1" -v p="$port" 'BEGIN { printf "run-local.sh: gateway accepting on %s after %.3f s\n", p, b - a }'
        # The script stops its children on TERM; its process group goes with it.
        kill -TERM -- "-$rl" 2>/dev/null || true
        wait "$rl" 2>/dev/null || true
      done
      echo
      ;;
    *)
      echo "unknown section $section" >&2
      exit 2
      ;;
  esac
done
