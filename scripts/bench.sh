#!/usr/bin/env bash
# The benchmarks: builds the release preset (which has QV_BUILD_BENCH on), runs the benchmark
# program with JSON output and prints the table of ratios measured side by side in that run.
# Extra arguments go to the benchmark program, e.g. --benchmark_filter=filter.
# QV_BENCH_BUILD_DIR picks another build folder for the release preset.
# Instructions per status from callgrind: bench/instructions.py build/release
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh base bench mail

build_dir=${QV_BENCH_BUILD_DIR:-build/release}
cmake --preset release -B "$build_dir" >/dev/null
cmake --build "$build_dir" --target qv_bench subject_plugin

out="$build_dir/bench.json"
"$build_dir/bin/qv_bench" --benchmark_out="$out" --benchmark_out_format=json \
  --benchmark_repetitions="${QV_BENCH_REPETITIONS:-5}" --benchmark_report_aggregates_only=true "$@"
echo
python3 bench/ratios.py "$out"
