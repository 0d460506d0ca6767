#!/usr/bin/env bash
# Resident memory of ws-echo per idle connection.
#   bench/ws-load/idle-bench.sh N "<ws-echo options>"
set -euo pipefail
B=${B:-$(cd "$(dirname "$0")/../.." && pwd)/build/release}
n=$1
out=$(mktemp)
load=$(mktemp)
taskset -c "${ECHO_CPUS:-0-3}" "$B/examples/ws-echo/ws-echo" -address 127.0.0.1:0 -quiet ${2:-} >"$out" &
pid=$!
for _ in $(seq 100); do grep -q listening "$out" && break; sleep 0.05; done
addr=$(awk '{print $3}' "$out")
sleep 0.5
before=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
taskset -c "${LOAD_CPUS:-4-11}" "$B/bench/ws-load/ws-load" -url "ws://$addr/" -connections "$n" -messages 0 -hold 15 \
  -threads 4 -sources 4 >"$load" 2>&1 &
lpid=$!
for _ in $(seq 300); do grep -q holding "$load" && break; sleep 0.1; done
sleep 3
during=$(awk '/VmRSS/{print $2}' "/proc/$pid/status")
head -1 "$load"
echo "server RSS ${before} KiB before, ${during} KiB with $n connections: $(((during - before) * 1024 / n)) bytes each"
wait "$lpid" || true
kill -INT "$pid"
wait "$pid"
rm -f "$out" "$load"
