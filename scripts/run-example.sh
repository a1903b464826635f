#!/usr/bin/env bash
# The main job: builds the plug-in, the stand-in host, qvhost and qvmail, then runs the plug-in
# as the mail host would.
#   scripts/run-example.sh [example.json]    qvhost on a message's parameter tree (default
#                                            examples/infected.json)
#   scripts/run-example.sh mail [FILE.eml]   qvmail on a real message (default: the infected
#                                            example, its test virus rendered into the build
#                                            folder): shows the rewritten message and its report
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ "${1:-}" == mail ]]; then
  scripts/deps.sh base mail >&2
  cmake --preset release >/dev/null
  cmake --build --preset release >&2
  template=${2:-examples/mail/infected-attachment.eml}
  rendered=build/release/examples/mail
  python3 scripts/mail-samples.py render "$template" --into "$rendered"
  message="$rendered/$(basename "$template")"
  report="$rendered/$(basename "$template" .eml).report.jsonl"
  echo "== qvmail scan < $message" >&2
  status=0
  build/release/bin/qvmail scan --report "$report" <"$message" || status=$?
  echo "== report ($report)" >&2
  python3 -m json.tool "$report"
  exit "$status"
fi

scripts/deps.sh base mail >&2
cmake --preset release >/dev/null
cmake --build --preset release >&2
example=${1:-examples/infected.json}
exec build/release/bin/qvhost run "$example"
