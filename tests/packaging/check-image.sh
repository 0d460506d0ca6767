#!/usr/bin/env bash
# The container image: builds the release gateway, the image from it
# (packaging/build-image.sh), then runs it with buildah against real
# backends (test_image.py, on the system python3 with its websockets module). Skipped (exit 77) where buildah cannot run a
# container here.
# Usage: check-image.sh SOURCE_DIR DEMO_API
set -euo pipefail
src=$1
demo_api=$2

skip() { echo "SKIPPED: $*"; exit 77; }
command -v buildah >/dev/null || skip "buildah is not installed (scripts/setup-deps.sh installs it)"
[ "$(id -u)" -eq 0 ] || skip "buildah runs a container with chroot isolation only as root here"

out=$(mktemp -d "$src/build/image-test.XXXXXX")
trap 'rm -rf "$out"' EXIT
storage=(--root "$out/storage" --runroot "$out/run" --storage-driver vfs)
buildah "${storage[@]}" from --quiet scratch >/dev/null 2>"$out/probe.log" ||
  skip "buildah cannot make a container here: $(head -1 "$out/probe.log")"
buildah "${storage[@]}" rm -a >/dev/null

# The image holds the release build, as a deployment would.
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
(cd "$src" && { [ -f build/release/build.ninja ] || cmake --preset release >"$out/configure.log"; } &&
  cmake --build --preset release --target quenfall-gateway -j "$jobs" >"$out/build.log") || {
  cat "$out"/*.log; exit 1; }

"$src/packaging/build-image.sh" "$src/build/release/quenfall-gateway" "$out/image.tar"
/usr/bin/python3 "$src/tests/packaging/test_image.py" "$out/image.tar" "$demo_api" "$out" "$src/packaging/logger.json"
