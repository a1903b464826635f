#!/usr/bin/env bash
# The main job: builds the plug-in, the stand-in host and qvhost, then runs the plug-in on an
# example message, as the mail host would. Usage: scripts/run-example.sh [example.json]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh base mail >&2
cmake --preset release >/dev/null
cmake --build --preset release >&2
example=${1:-examples/infected.json}
exec build/release/bin/qvhost run "$example"
