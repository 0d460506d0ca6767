#!/usr/bin/env bash
# Echo throughput: ws-echo pinned to ECHO_CPUS, ws-load on LOAD_CPUS.
#   bench/ws-load/echo-bench.sh "<ws-echo options>" "<ws-load options>"
# e.g. bench/ws-load/echo-bench.sh "-loops 1" "-connections 100 -messages 3000 -size 64 -inflight 8 -threads 4"
set -euo pipefail
B=${B:-$(cd "$(dirname "$0")/../.." && pwd)/build/release}
out=$(mktemp)
taskset -c "${ECHO_CPUS:-0}" "$B/examples/ws-echo/ws-echo" -address 127.0.0.1:0 -quiet $1 >"$out" &
pid=$!
for _ in $(seq 100); do grep -q listening "$out" && break; sleep 0.05; done
addr=$(awk '{print $3}' "$out")
taskset -c "${LOAD_CPUS:-4-11}" "$B/bench/ws-load/ws-load" -url "ws://$addr/" $2 || true
kill -INT "$pid"
wait "$pid"
rm -f "$out"
