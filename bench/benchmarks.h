// The benchmark groups, registered by the benchmark program's main.
#pragma once

namespace qvbench {

void RegisterFilterBenchmarks();
void RegisterParamHelperBenchmarks();

}  // namespace qvbench
