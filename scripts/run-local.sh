#!/usr/bin/env bash
# Builds the release gateway and runs it on a generated local set-up, in a
# scratch folder: a redis-server on a free loopback port, the demo central
# API, a fresh RSA key pair and a config.json that points at both (no
# Kafka section: no broker runs locally), and examples/webapp on a second
# loopback port. Prints a token, a client command, the page's address and a
# PUBLISH line to try it. Ctrl-C stops all of it.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
scripts/setup-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quenfall-gateway demo-api mint-token ws-client

free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 300); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on 127.0.0.1:$1" >&2
  return 1
}

scratch=$(mktemp -d -t quenfall-local.XXXXXX)
redis_port=$(free_port)
api_port=$(free_port)
gateway_port=${QF_LOCAL_PORT:-8080}
page_port=${QF_LOCAL_PAGE_PORT:-$((gateway_port + 1))}

pids=()
stop_all() {
  trap - INT TERM EXIT
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "Stopped. The scratch folder stays: $scratch"
}
trap stop_all INT TERM EXIT

redis-server --port "$redis_port" --bind 127.0.0.1 --save "" --appendonly no --dir "$scratch" \
  >"$scratch/redis.log" 2>&1 &
pids+=($!)
build/release/tools/demo-api -address "127.0.0.1:$api_port" >"$scratch/demo-api.log" 2>&1 &
pids+=($!)

openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$scratch/quenFall-private.key" 2>/dev/null
openssl pkey -in "$scratch/quenFall-private.key" -pubout -out "$scratch/quenFall-public.pem"
cat > "$scratch/config.json" <<JSON
{
  "serverHandler": {
    "name": "quenfall-gateway",
    "network": "tcp",
    "address": "127.0.0.1:$gateway_port",
    "enableCompression": true,
    "maxQueuedBytes": 1048576,
    "maxSessionsPerMember": 32,
    "requestRate": 50,
    "requestBurst": 100
  },
  "external": {
    "grpc": { "network": "tcp", "address": "127.0.0.1:$api_port", "maxConcurrentCalls": 32, "traceContext": true },
    "redis": { "network": "tcp", "address": "127.0.0.1:$redis_port", "routing": "member" }
  },
  "memberToken": { "requireExp": true, "leeway": 30000000000 }
}
JSON
wait_port "$redis_port"
wait_port "$api_port"

(cd "$scratch" && exec "$root/build/release/quenfall-gateway" -config-dir "$scratch") &
gateway_pid=$!
pids+=("$gateway_pid")
wait_port "$gateway_port"

# -u: the "Serving HTTP" line shows that this server, not another one
# already on the port, holds it.
python3 -u -m http.server "$page_port" --bind 127.0.0.1 --directory "$root/examples/webapp" \
  >"$scratch/page.log" 2>&1 &
page_pid=$!
pids+=("$page_pid")
until grep -q "Serving HTTP" "$scratch/page.log"; do
  if ! kill -0 "$page_pid" 2>/dev/null; then
    echo "the page's server did not start:" >&2
    cat "$scratch/page.log" >&2
    exit 1
  fi
  sleep 0.05
done

token=$(build/release/tools/mint-token -key "$scratch/quenFall-private.key" -sub member-1 -ttl 24h)
payload=$(printf 'hello from redis' | base64)
cat <<TEXT

The gateway serves ws://127.0.0.1:$gateway_port/webapp (folder: $scratch).

A token for member "member-1", valid for a day:
  $token

Connect and send one JSON-RPC request (the demo central API answers it):
  echo '{"jsonrpc":"2.0","method":"demo.echo","params":["hi"],"id":1}' | \\
    $root/build/release/tools/ws-client -wait 2 "ws://127.0.0.1:$gateway_port/webapp?authToken=$token"

Or open the page in a browser (the token after # reaches no server; the page
connects at once to port 8080 of its own host and asks first about any other):
  http://127.0.0.1:$page_port/?gateway=ws://127.0.0.1:$gateway_port/webapp#token=$token

Push a message to every session of member-1 (with a client connected):
  redis-cli -p $redis_port PUBLISH /webapp '{"targetType":"MEMBER","targets":["member-1"],"Message":"$payload"}'
or on member-1's own channel (member routing is on), which only a gateway
holding member-1 receives:
  redis-cli -p $redis_port SPUBLISH /webapp/member/member-1 '{"targetType":"MEMBER","targets":["member-1"],"Message":"$payload"}'

Ctrl-C stops the gateway, the demo central API, redis-server and the page's server.
TEXT
wait "$gateway_pid"
