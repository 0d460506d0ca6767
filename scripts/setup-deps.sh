#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the local run need:
# the tests run redis-server and redis-cli, openssl, promtool, chromium and
# python3 with its modules; packaging.deb runs cpack, whose shared library
# dependencies need file and dpkg-shlibdeps (dpkg-dev); the container image
# is built and run with buildah and takes the CA certificates of
# ca-certificates; deploy.kubernetes installs its npm packages with Node.js
# and npm.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
  build-essential binutils cmake ninja-build ccache pkg-config git
  clang-14 libclang-rt-14-dev
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libyaml-cpp-dev libtomlplusplus-dev
  libspdlog-dev libfmt-dev
  libssl-dev openssl zlib1g-dev
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  libhiredis-dev librdkafka-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus-cpp-dev
  redis-server redis-tools prometheus python3 python3-websockets python3-jwt python3-cryptography
  chromium
  file dpkg-dev
  buildah ca-certificates
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# Debian packs npm apart from nodejs; other builds of nodejs bring it along
# and conflict with Debian's npm, so only the command is asked for.
command -v npm >/dev/null || missing+=(nodejs npm)
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
