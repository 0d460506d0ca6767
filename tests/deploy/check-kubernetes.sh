#!/usr/bin/env bash
# Validates deploy/kubernetes against the Kubernetes API schemas: installs
# the npm packages kubernetes-models and yaml into BUILD_DIR/k8s-validate
# (once), then runs check-kubernetes.mjs. Skipped (exit 77) where npm cannot
# install them: the registry unreachable, or its certificate not trusted.
# Usage: check-kubernetes.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
modules_dir=$2/k8s-validate
packages=(kubernetes-models@5.1.0 yaml@2.9.1)

stamp="$modules_dir/installed"
if [ "$(cat "$stamp" 2>/dev/null)" != "${packages[*]}" ]; then
  mkdir -p "$modules_dir"
  # Without the registry there is nothing to validate with: told and skipped,
  # where any other failure of the install fails the test.
  if ! npm ping --fetch-timeout=20000 --fetch-retries=0 >"$modules_dir/ping.log" 2>&1; then
    echo "SKIPPED: the npm registry cannot be reached: $(grep -m1 -iE 'error|reason' "$modules_dir/ping.log")"
    exit 77
  fi
  npm install --prefix "$modules_dir" --no-audit --no-fund --silent "${packages[@]}"
  echo "${packages[*]}" >"$stamp"
fi
node "$src/tests/deploy/check-kubernetes.mjs" "$src/deploy/kubernetes" "$modules_dir/node_modules"
