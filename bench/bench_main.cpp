// The benchmark program: discarding sinks first, then every group, then Google Benchmark's run.
#include <benchmark/benchmark.h>

#include "bench/bench_support.h"
#include "bench/benchmarks.h"

int main(int argc, char** argv) {
  qvbench::InstallDiscardingSinks();
  qvbench::RegisterFilterBenchmarks();
  qvbench::RegisterParamHelperBenchmarks();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
