#!/usr/bin/env bash
# The whole test suite: installs what the builds need, then builds and runs every test preset:
# debug, the address and undefined-behaviour sanitizers, and the 32-bit Windows build under wine.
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

echo "== mingw (32-bit Windows under wine)"
scripts/windows-test.sh
