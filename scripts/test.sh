#!/usr/bin/env bash
# Builds the debug preset (AddressSanitizer + UndefinedBehaviorSanitizer)
# and runs every test, then builds the fuzz preset (clang 14, libFuzzer) and
# runs each fuzz target for FUZZ_SECONDS (20) on a copy of its corpus.
# Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-deps.sh

jobs=$(nproc)
cmake --preset debug
cmake --build --preset debug -j "$jobs"
ctest --preset debug -j "$jobs" "$@"

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz.sh "${FUZZ_SECONDS:-20}"
