#!/usr/bin/env bash
# Reliability checks beyond the test suite: the thread-sanitizer run of the concurrency tests,
# the fault sweep over every tree, fault kind and mode (qvhost's, and qvmail's over every example
# message), memcheck over qvhost's end-to-end cases, memcheck over qvmail milter's fault cases,
# and the fuzz targets (replay of each seed corpus, then a short fuzzing run each).
#
# Usage: scripts/reliability.sh [tsan] [sweep] [memcheck] [milter-memcheck] [fuzz]
#        (default: all five)
# Environment:
#   FUZZ_SECONDS    how long each fuzz target runs after its replay (default 60)
#   DEBUG_BUILD     the plain build that the sweep and memcheck use; configured and built with
#                   the debug preset when it is the default, build/debug
set -euo pipefail
cd "$(dirname "$0")/.."

steps=("$@")
[[ ${#steps[@]} -gt 0 ]] || steps=(tsan sweep memcheck milter-memcheck fuzz)
fuzz_seconds=${FUZZ_SECONDS:-60}
debug_build=${DEBUG_BUILD:-build/debug}
jobs=$(nproc)

needs_debug_build() {
  if [[ "$debug_build" == build/debug ]]; then
    cmake --preset debug >/dev/null
  fi
  cmake --build "$debug_build" --target qvhost subject_plugin qvhost_fake_plugin qvhost_test
}

run_tsan() {
  echo "== tsan: concurrency tests under the thread sanitizer"
  cmake --preset tsan >/dev/null
  cmake --build --preset tsan
  ctest --preset tsan
}

run_sweep() {
  echo "== sweep: a fault at every parameter-service call"
  needs_debug_build
  local total=0 failed=0 tree kind mode out
  for tree in examples/*.json tests/reliability/trees/*.json; do
    for kind in error null bad_alloc std; do
      for mode in once from; do
        if ! out=$("$debug_build/bin/qvhost" sweep "$tree" --fault-kind "$kind" --mode "$mode"); then
          echo "$tree --fault-kind $kind --mode $mode:"
          echo "$out"
          failed=$((failed + 1))
        fi
        total=$((total + $(tail -n 1 <<<"$out" | cut -d' ' -f1)))
      done
    done
  done
  echo "sweep: $total runs, $failed sweeps failed"
  [[ $failed -eq 0 ]] || return 1
  run_mail_sweep
}

# The same through qvmail: every parameter-service call of a whole message (the host building
# its tree, each part's plug-in call, the host reading the result) failing in turn, for each
# example message, fault kind and mode, the sweeps running side by side; once more with the
# verdict header.
run_mail_sweep() {
  echo "== sweep: a fault at every parameter-service call of each example message through qvmail"
  cmake --build "$debug_build" --target qvmail subject_plugin
  local messages logs
  messages=$(mktemp -d)
  logs="$messages/logs"
  mkdir -p "$logs"
  python3 scripts/mail-samples.py render examples/mail --into "$messages"
  local commands="$messages/commands" kind mode
  : >"$commands"
  for kind in error null bad_alloc std; do
    for mode in once from; do
      echo "'$debug_build/bin/qvmail' sweep '$messages'/*.eml --fault-kind $kind --mode $mode" >>"$commands"
    done
  done
  echo "'$debug_build/bin/qvmail' sweep '$messages'/*.eml --add-header X-Qv-Verdict" >>"$commands"
  local status=0 total=0 line
  LOGS="$logs" xargs -P "$jobs" -d '\n' -n 1 bash -c \
    'out=$(eval "$0"); code=$?; printf "%s\n" "$out" >"$LOGS/$(echo "$0" | md5sum | cut -c1-8).log";
     exit $code' <"$commands" || status=1
  while read -r line; do
    total=$((total + $(cut -d' ' -f1 <<<"$line")))
  done < <(for log in "$logs"/*.log; do tail -n 1 "$log"; done)
  [[ $status -eq 0 ]] || grep -h ' call ' "$logs"/*.log | head -n 40
  echo "mail sweep: $(wc -l <"$commands") sweeps over $(ls "$messages"/*.eml | wc -l) messages," \
       "$total runs, $([[ $status -eq 0 ]] && echo 'all sound' || echo 'some failed')"
  rm -rf "$messages"
  return $status
}

# qvhost's end-to-end tests run as they are, with every qvhost they start running under
# memcheck: QV_TEST_BIN points them to a folder whose qvhost starts the real one under valgrind
# and whose libraries are the built ones. The fake plug-in's LEAK leaks on purpose; those runs
# are checked for memory errors but not for leaks. The test that runs a fault at every call, one
# qvhost each, is left to the sweeps, which do the same for every tree in one qvhost each and
# run under memcheck here too. The out-of-memory case is left out (valgrind aborts where the
# program would see std::bad_alloc), and so are the size-limit cases, which read 64 MiB.
# Tests and sweeps run side by side, one process each.
run_memcheck() {
  echo "== memcheck: qvhost's end-to-end cases and the sweeps under valgrind"
  needs_debug_build
  local bin shim logs
  bin=$(cd "$debug_build/bin" && pwd)
  shim=$(mktemp -d)
  logs="$shim/logs"
  mkdir -p "$logs"
  for library in "$bin"/*.so; do ln -s "$library" "$shim/"; done
  cat >"$shim/qvhost" <<SHIM
#!/usr/bin/env bash
leaks=(--leak-check=full --errors-for-leak-kinds=definite,indirect)
for arg in "\$@"; do [[ "\$arg" == LEAK ]] && leaks=(--leak-check=no); done
exec valgrind --tool=memcheck -q --error-exitcode=1 "\${leaks[@]}" \\
  --log-file="$logs/%p.log" "$bin/qvhost" "\$@"
SHIM
  chmod +x "$shim/qvhost"

  local commands="$shim/commands" name tree kind mode
  : >"$commands"
  while read -r name; do
    echo "QV_TEST_BIN='$shim' '$bin/qvhost_test' --gtest_brief=1 --gtest_filter='$name'" >>"$commands"
  done < <("$bin/qvhost_test" --gtest_list_tests --gtest_filter='-*FaultAtEveryCall*:*OutOfMemory*:*SizeLimit*:*LargerThanTheLimit*' |
           awk '/^[^ ]/ { suite = $1; next } { print suite $1 }')
  for tree in examples/*.json tests/reliability/trees/*.json; do
    for kind in error null bad_alloc std; do
      for mode in once from; do
        echo "'$shim/qvhost' sweep '$tree' --fault-kind $kind --mode $mode" >>"$commands"
      done
    done
  done
  LOGS="$logs" xargs -P "$jobs" -d '\n' -n 1 bash -c \
    'eval "$0" >>"$LOGS/output.txt" 2>&1 || echo "failed: $0" >>"$LOGS/failed.txt"' <"$commands"

  local status=0 runs
  runs=$(find "$logs" -name '[0-9]*.log' | wc -l)
  if [[ -s "$logs/failed.txt" ]]; then
    status=1
    cat "$logs/failed.txt" "$logs/output.txt"
  fi
  if find "$logs" -name '[0-9]*.log' -size +0 | grep -q .; then
    status=1
    find "$logs" -name '[0-9]*.log' -size +0 -exec cat {} +
  fi
  echo "memcheck: $(wc -l <"$commands") test programs and sweeps, $runs qvhost runs," \
       "$([[ $status -eq 0 ]] && echo clean || echo 'errors found')"
  rm -rf "$shim"
  return $status
}

# qvmail milter's fault cases (tests/milter/test_qvmail_milter_faults.py, the miltertest and
# raw-client ones: drops, aborts, a planned fault, a full temporary folder) with every milter
# they start running under memcheck (QV_MILTER_VALGRIND: definite and indirect leaks are errors;
# no suppressions). Each milter is stopped by SIGTERM, so that its leaks are counted at a clean
# exit; the test fails on the milter's exit status, and any log memcheck wrote is shown. Needs
# root and miltertest (scripts/deps.sh milter); the tests say so and are skipped without them.
run_milter_memcheck() {
  echo "== milter-memcheck: qvmail milter's fault cases under valgrind"
  if [[ "$debug_build" == build/debug ]]; then
    cmake --preset debug >/dev/null
  fi
  cmake --build "$debug_build" --target qvmail
  local bin logs status=0 output
  bin=$(cd "$debug_build/bin" && pwd)
  logs=$(mktemp -d)
  if ! output=$(cd tests/milter && QV_TEST_BIN="$bin" QV_MILTER_VALGRIND="$logs" PYTHONDONTWRITEBYTECODE=1                 python3 -m unittest -v test_qvmail_milter_faults.QvmailMilterFaults 2>&1); then
    status=1
  fi
  if [[ $status -ne 0 ]] || find "$logs" -name '*.log' -size +0 | grep -q .; then
    status=1
    echo "$output"
    find "$logs" -name '*.log' -size +0 -exec cat {} +
  fi
  if grep -q 'skipped' <<<"$output"; then
    grep 'skipped' <<<"$output"
  fi
  echo "milter-memcheck: $(find "$logs" -name '*.log' | wc -l) milter runs under valgrind," \
       "$([[ $status -eq 0 ]] && echo clean || echo 'errors found')"
  rm -rf "$logs"
  return $status
}

# One fuzz run: a target, and "-strict" for the path target with the stand-in host in strict
# mode (QV_FUZZ_STRICT=1); both modes share the target's corpus.
# The mail target's corpus is the committed one and the example and expected messages rendered
# into the work folder (their test viruses are made at run time and never committed).
fuzz_program() { echo "$bin/fuzz_${1%-strict}"; }
fuzz_corpora() {
  echo "fuzz/corpus/${1%-strict}"
  [[ "$1" == mail ]] && echo "$work/mail-seeds"
  return 0
}
fuzz_strict() { [[ "$1" == *-strict ]] && echo 1 || echo 0; }
# Mail inputs are whole messages: longer than libFuzzer's default, shorter than the largest seed.
fuzz_options() { [[ "$1" == mail ]] && echo "-max_len=65536"; return 0; }

render_mail_seeds() {
  local rendered="$work/mail-rendered" file
  rm -rf "$rendered" "$work/mail-seeds" && mkdir -p "$work/mail-seeds"
  python3 scripts/mail-samples.py render examples/mail tests/qvmail/expected --into "$rendered"
  find "$rendered" -name '*.eml' | while read -r file; do
    cp "$file" "$work/mail-seeds/$(sha1sum "$file" | cut -c1-40)"
  done
  rm -rf "$rendered"
}

run_fuzz() {
  echo "== fuzz: replay each seed corpus, then fuzz each target for $fuzz_seconds s"
  scripts/deps.sh fuzz mail
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  local bin=build/fuzz/bin work=build/fuzz/work target status=0
  local targets=(paths paths-strict filter tree_reader mail subject daemon_request)
  mkdir -p "$work"
  render_mail_seeds
  for target in "${targets[@]}"; do
    local corpora
    mapfile -t corpora < <(fuzz_corpora "$target")
    if ! QV_FUZZ_STRICT=$(fuzz_strict "$target") "$(fuzz_program "$target")" -runs=0 \
         "${corpora[@]}" >"$work/replay-$target.log" 2>&1; then
      tail -n 60 "$work/replay-$target.log"
      echo "fuzz $target: the seed corpus does not replay cleanly"
      return 1
    fi
    echo "fuzz $target: $(find "${corpora[@]}" -type f | wc -l) seeds replayed"
  done
  local pids=()
  for target in "${targets[@]}"; do
    # New inputs go to the work folder; the committed corpus is only read.
    rm -rf "$work/$target" && mkdir -p "$work/$target" "$work/artifacts"
    local dict=() name=${target%-strict} corpora options
    [[ -f "fuzz/$name.dict" ]] && dict=(-dict="fuzz/$name.dict")
    mapfile -t corpora < <(fuzz_corpora "$target")
    read -r -a options <<<"$(fuzz_options "$target")"
    QV_FUZZ_STRICT=$(fuzz_strict "$target") "$(fuzz_program "$target")" "${dict[@]}" \
      "${options[@]}" -max_total_time="$fuzz_seconds" -print_final_stats=1 \
      -artifact_prefix="$work/artifacts/$target-" "$work/$target" "${corpora[@]}" \
      >"$work/$target.log" 2>&1 &
    pids+=($!)
  done
  for i in "${!targets[@]}"; do
    target=${targets[$i]}
    if ! wait "${pids[$i]}"; then
      status=1
      tail -n 60 "$work/$target.log"
    fi
    echo "fuzz $target: $(grep -o 'stat::number_of_executed_units: [0-9]*' "$work/$target.log" |
                          grep -o '[0-9]*$' || echo '?') executions," \
         "$(grep -o 'stat::average_exec_per_sec: *[0-9]*' "$work/$target.log" |
            grep -o '[0-9]*$' || echo '?') a second"
  done
  return $status
}

for step in "${steps[@]}"; do
  case "$step" in
    tsan) run_tsan ;;
    sweep) run_sweep ;;
    memcheck) run_memcheck ;;
    milter-memcheck) run_milter_memcheck ;;
    fuzz) run_fuzz ;;
    *) echo "reliability.sh: unknown step '$step'" >&2; exit 2 ;;
  esac
done
