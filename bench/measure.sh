#!/usr/bin/env bash
# Runs the echo and idle-connection measurements of bench/RESULTS.md against
# examples/ws-echo and, when a peer directory is given, the Node.js `ws` echo
# peer. Release build first: cmake --preset release && cmake --build --preset release -j 8
#
#   bench/measure.sh [PEER_DIR]    PEER_DIR holds node_modules/ws and echo.js
#
# Servers are pinned to core 0 (four loops: cores 0-3), the load generator
# runs on cores 4-11; SERVER_CPU, SERVER_CPUS4 and LOAD_CPUS choose others
# when those cores are busy with something else.
set -euo pipefail
cd "$(dirname "$0")/.."
LOAD=build/release/bench/ws-load
ECHO=build/release/examples/ws-echo
PEER=${1:-}
DUR=${DUR:-10s}
SERVER_CPU=${SERVER_CPU:-0}
SERVER_CPUS4=${SERVER_CPUS4:-0-3}
LOAD_CPUS=${LOAD_CPUS:-4-11}
GEN=(taskset -c "$LOAD_CPUS" "$LOAD")
# Tens of thousands of sockets on each side.
ulimit -n "$(ulimit -Hn)"

started=()
cleanup() { for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

# start CPUS PORT ARGS...: an echo server of ours, pid in $srv
start() {
  local cpus=$1 port=$2; shift 2
  taskset -c "$cpus" "$ECHO" -address "127.0.0.1:$port" -quiet "$@" >/dev/null &
  srv=$!; started+=("$srv"); sleep 0.5
}
start_peer() {
  local port=$1; shift
  taskset -c "$SERVER_CPU" node "$PEER/echo.js" "$port" "$@" >/dev/null &
  srv=$!; started+=("$srv"); sleep 1
}
run() { echo "\$ $*  (load average $(cut -d' ' -f1 /proc/loadavg))"; "$@" || echo "(exit status $?)"; echo; }

echo "== echo, one loop on one core, 100 connections x 64 B x 8 in flight"
start "$SERVER_CPU" 18080 -loops 1
run "${GEN[@]}" -url ws://127.0.0.1:18080/ -connections 100 -duration "$DUR" -size 64 -inflight 8 -threads 4
run "${GEN[@]}" -url ws://127.0.0.1:18080/ -connections 100 -duration "$DUR" -size 64 -inflight 8 -threads 4
start "$SERVER_CPU" 18081 -loops 1 -compression
run "${GEN[@]}" -url ws://127.0.0.1:18081/ -connections 100 -duration "$DUR" -size 64 -inflight 8 -threads 4 -compression

if [ -n "$PEER" ]; then
  echo "== the same against the Node.js ws peer"
  start_peer 19001
  run "${GEN[@]}" -url ws://127.0.0.1:19001/ -connections 100 -duration "$DUR" -size 64 -inflight 8 -threads 4
  run "${GEN[@]}" -url ws://127.0.0.1:19001/ -connections 100 -duration "$DUR" -size 64 -inflight 8 -threads 4
  start_peer 19002 compression
  run "${GEN[@]}" -url ws://127.0.0.1:19002/ -connections 100 -duration "$DUR" -size 64 -inflight 8 -threads 4 -compression
fi

echo "== echo, four loops on cores 0-3"
start "$SERVER_CPUS4" 18084 -loops 4
run "${GEN[@]}" -url ws://127.0.0.1:18084/ -connections 100 -duration "$DUR" -size 64 -inflight 8 -threads 8
run "${GEN[@]}" -url ws://127.0.0.1:18084/ -connections 400 -duration "$DUR" -size 64 -inflight 8 -threads 8

echo "== 15,000 idle connections"
start "$SERVER_CPU" 18090 -loops 1
run "${GEN[@]}" -url ws://127.0.0.1:18090/ -connections 15000 -hold 5s -threads 4 -server-pid "$srv"
if [ -n "$PEER" ]; then
  start_peer 19090
  run "${GEN[@]}" -url ws://127.0.0.1:19090/ -connections 15000 -hold 5s -threads 4 -server-pid "$srv"
fi

echo "== 15,000 connections dialled at once (a reconnect storm), RSS 10 s after the last opened"
for pace in -storm ""; do
  start "$SERVER_CPU" 18091 -loops 1
  # shellcheck disable=SC2086 # an empty pace is no option
  run "${GEN[@]}" -url ws://127.0.0.1:18091/ -connections 15000 -hold 10s -threads 4 $pace -server-pid "$srv"
  kill "$srv"
  if [ -n "$PEER" ]; then
    start_peer 19091
    # shellcheck disable=SC2086
    run "${GEN[@]}" -url ws://127.0.0.1:19091/ -connections 15000 -hold 10s -threads 4 $pace -server-pid "$srv"
    kill "$srv"
  fi
done
