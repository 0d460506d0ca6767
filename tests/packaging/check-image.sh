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
# Buildah's scratch files (a container's run folder) stay in the test's
# folder, even when a container is killed.
export TMPDIR=$out
storage=(--root "$out/storage" --runroot "$out/run" --storage-driver vfs)
# A tiny image made and unpacked again: a chroot that is no mount point of
# its own (as a debootstrapped tree entered with chroot) cannot unpack one.
probe() {
  local ctr
  ctr=$(buildah "${storage[@]}" from --quiet scratch) &&
    buildah "${storage[@]}" copy --quiet "$ctr" "$0" /probe >/dev/null &&
    buildah "${storage[@]}" commit --quiet --rm "$ctr" "oci-archive:$out/probe.tar" >/dev/null &&
    buildah "${storage[@]}" from --quiet "oci-archive:$out/probe.tar" >/dev/null
}
probe 2>"$out/probe.log" || skip "buildah cannot make and unpack an image here: $(grep -m1 . "$out/probe.log")"
buildah "${storage[@]}" rm -a >/dev/null
buildah "${storage[@]}" rmi -a -f >/dev/null

# The image holds the release build, as a deployment would. Another run of
# this test (another preset's suite in the same tree) builds the same
# folder: one at a time until the image holds its copy of the binary, or
# one would take the other's binary while it is still being linked.
exec 9>"$src/build/release.lock"
flock 9
jobs=$(($(nproc) < 4 ? $(nproc) : 4))
(cd "$src" && { [ -f build/release/build.ninja ] || cmake --preset release >"$out/configure.log"; } &&
  cmake --build --preset release --target quenfall-gateway -j "$jobs" >"$out/build.log") || {
  cat "$out"/*.log; exit 1; }

"$src/packaging/build-image.sh" "$src/build/release/quenfall-gateway" "$out/image.tar"
flock -u 9
/usr/bin/python3 "$src/tests/packaging/test_image.py" "$out/image.tar" "$demo_api" "$out" "$src/packaging/logger.json"
