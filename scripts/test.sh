#!/usr/bin/env bash
# The whole test suite: installs what the build needs, builds and runs every test preset.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh base

run_preset() {
  local preset=$1
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

run_preset debug
run_preset asan
