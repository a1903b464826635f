#!/usr/bin/env bash
# The 32-bit Windows target in one command: installs the cross compiler and wine, builds the
# plug-in DLL, the stand-in host DLLs, qvhost.exe and the tests with the mingw preset, and runs
# the whole suite under wine. The build lands in build/mingw.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh windows
cmake --preset mingw >/dev/null
cmake --build --preset mingw
ctest --preset mingw
