#!/usr/bin/env bash
# Runs every libFuzzer target of the fuzz preset (build/fuzz/fuzz-targets.tsv,
# written by CMake) for SECONDS each on a copy of its corpus, so the committed
# corpus is never written. Exits non-zero when a target finds a crash, a leak
# or a timeout; the input that did it is left in build/fuzz/artifacts/.
# Usage: scripts/fuzz.sh [SECONDS]   (build the fuzz preset first)
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
manifest=build/fuzz/fuzz-targets.tsv
work=build/fuzz/corpus-run
artifacts=build/fuzz/artifacts
rm -rf "$work"
mkdir -p "$work" "$artifacts"

failed=()
while IFS=$'\t' read -r program corpus options; do
  name=$(basename "$program")
  scratch="$work/$name"
  mkdir -p "$scratch"
  [ -d "$corpus" ] && cp -r "$corpus"/. "$scratch"/
  echo "fuzz: $name for ${seconds}s"
  # shellcheck disable=SC2086  # options are separate libFuzzer flags
  if ! "$program" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" $options "$scratch" </dev/null >"$work/$name.log" 2>&1; then
    tail -n 60 "$work/$name.log"
    failed+=("$name")
  else
    grep -E '^stat::number_of_executed_units' "$work/$name.log" || true
  fi
done <"$manifest"

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $artifacts)" >&2
  exit 1
fi
