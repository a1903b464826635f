#!/usr/bin/env bash
# The whole test suite: installs what the builds need, then builds and runs every test preset:
# debug (qvmail under procmail, maildrop, Sieve, Sendmail and Exim included), the address and
# undefined-behaviour sanitizers, the reliability checks (the concurrency test under the thread
# sanitizer, the fault sweeps, memcheck over qvhost's end-to-end cases and over qvmail milter's
# fault cases, a short run of each fuzz target), the 32-bit Windows build under wine, and the
# Debian packages (built, checked, installed, run as a service and purged).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh base fuzz mail milter delivery mta daemon

run_preset() {
  local preset=$1
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
}

run_preset debug
run_preset asan

scripts/reliability.sh tsan sweep memcheck milter-memcheck fuzz

echo "== mingw (32-bit Windows under wine)"
scripts/windows-test.sh

scripts/package-test.sh
