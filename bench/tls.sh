#!/usr/bin/env bash
# The wss figures of bench/RESULTS.md: echo on one loop, handshakes per
# second and idle memory per connection, against examples/ws-echo with a
# certificate and, when a peer directory is given, the Node.js `ws` peer on
# an `https` server with the same certificate, runs alternating. Release
# build first: cmake --preset release && cmake --build --preset release -j 8
#
#   bench/tls.sh [PEER_DIR]    PEER_DIR holds node_modules/ws and echo-tls.js
#
# The certificates (P-256 and RSA 2048, self-signed for 127.0.0.1) are made
# in a scratch folder. The server is pinned to SERVER_CPU (0), the load
# generator to LOAD_CPUS (1-3).
set -euo pipefail
cd "$(dirname "$0")/.."
LOAD=build/release/bench/ws-load
ECHO=build/release/examples/ws-echo
PEER=${1:-}
DUR=${DUR:-10s}
ROUNDS=${ROUNDS:-2}
SERVER_CPU=${SERVER_CPU:-0}
LOAD_CPUS=${LOAD_CPUS:-1-3}
THREADS=${THREADS:-3}
GEN=(taskset -c "$LOAD_CPUS" "$LOAD")

scratch=$(mktemp -d)
started=()
cleanup() {
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT

certificate() {  # NAME KEY-OPTIONS...
  local name=$1; shift
  openssl req -x509 -newkey "$@" -nodes -days 2 -keyout "$scratch/$name.key" -out "$scratch/$name.pem" \
    -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 2>/dev/null
}
certificate ec ec -pkeyopt ec_paramgen_curve:P-256
certificate rsa rsa:2048

# start KIND CERT PORT: our server ("ours") or the peer ("node"), pid in $srv
start() {
  local kind=$1 cert=$2 port=$3
  if [ "$kind" = ours ]; then
    taskset -c "$SERVER_CPU" "$ECHO" -address "127.0.0.1:$port" -quiet -loops 1 \
      -tls-cert "$scratch/$cert.pem" -tls-key "$scratch/$cert.key" >/dev/null &
  else
    taskset -c "$SERVER_CPU" node "$PEER/echo-tls.js" "$port" "$scratch/$cert.pem" "$scratch/$cert.key" >/dev/null &
  fi
  srv=$!; started+=("$srv"); sleep 1
}
run() { echo "\$ $*  (load average $(cut -d' ' -f1 /proc/loadavg))"; "$@" || echo "(exit status $?)"; echo; }
kinds=(ours)
[ -n "$PEER" ] && kinds+=(node)

port=18600
for cert in ec rsa; do
  declare -A pid=()
  declare -A at=()
  for k in "${kinds[@]}"; do start "$k" "$cert" $((++port)); pid[$k]=$srv; at[$k]=$port; done
  for ((i = 0; i < ROUNDS; i++)); do
    for k in "${kinds[@]}"; do
      echo "== $k, $cert certificate, echo 100 connections x 64 B x 8 in flight"
      run "${GEN[@]}" -url "wss://127.0.0.1:${at[$k]}/" -ca "$scratch/$cert.pem" -connections 100 -duration "$DUR" \
        -size 64 -inflight 8 -threads "$THREADS"
    done
    for k in "${kinds[@]}"; do
      echo "== $k, $cert certificate, handshakes (connect, TLS, upgrade, close)"
      run "${GEN[@]}" -url "wss://127.0.0.1:${at[$k]}/" -ca "$scratch/$cert.pem" -connections 10000 -churn \
        -dial-concurrency 32 -threads "$THREADS"
    done
  done
  for k in "${kinds[@]}"; do kill "${pid[$k]}"; done
done

for k in "${kinds[@]}"; do
  echo "== $k, 10,000 idle wss connections"
  start "$k" ec $((++port))
  run "${GEN[@]}" -url "wss://127.0.0.1:$port/" -ca "$scratch/ec.pem" -connections 10000 -hold 3s \
    -threads "$THREADS" -server-pid "$srv"
  kill "$srv"
done
