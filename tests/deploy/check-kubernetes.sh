#!/usr/bin/env bash
# Validates deploy/kubernetes against the Kubernetes API schemas: installs
# the npm packages kubernetes-models and yaml into BUILD_DIR/k8s-validate
# (once), then runs check-kubernetes.mjs.
# Usage: check-kubernetes.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
modules_dir=$2/k8s-validate
packages=(kubernetes-models@5.1.0 yaml@2.9.1)

stamp="$modules_dir/installed"
if [ "$(cat "$stamp" 2>/dev/null)" != "${packages[*]}" ]; then
  mkdir -p "$modules_dir"
  npm install --prefix "$modules_dir" --no-audit --no-fund --silent "${packages[@]}"
  echo "${packages[*]}" >"$stamp"
fi
node "$src/tests/deploy/check-kubernetes.mjs" "$src/deploy/kubernetes" "$modules_dir/node_modules"
