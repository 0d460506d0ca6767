#!/usr/bin/env bash
# Builds the release gateway and runs it on a generated local set-up:
# a scratch configuration folder with config.json (127.0.0.1:8080) and a
# fresh RSA key pair. Ctrl-C stops everything it started.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh

cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target quenfall-gateway ws-echo

scratch=$(mktemp -d -t quenfall-local.XXXXXX)
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$scratch/quenFall-private.key" 2>/dev/null
openssl pkey -in "$scratch/quenFall-private.key" -pubout -out "$scratch/quenFall-public.pem"
cat > "$scratch/config.json" <<JSON
{
  "serverHandler": {
    "name": "quenfall-gateway",
    "network": "tcp",
    "address": "127.0.0.1:8080",
    "enableCompression": true
  },
  "external": {
    "grpc": { "network": "tcp", "address": "127.0.0.1:50051" },
    "redis": { "network": "tcp", "address": "127.0.0.1:6379" }
  }
}
JSON

echo "Configuration folder: $scratch (config.json, quenFall-private.key, quenFall-public.pem)"
echo "Starting build/release/quenfall-gateway -config-dir $scratch"
echo "It loads the configuration and the keys; this build stops there, saying so,"
echo "because the gateway's server assembly is not in it yet. Ctrl-C stops it."
echo "For a running WebSocket server on this framework: build/release/examples/ws-echo -address 127.0.0.1:8080"
cd "$scratch"
exec "$OLDPWD/build/release/quenfall-gateway" -config-dir "$scratch"
