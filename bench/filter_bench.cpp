// The whole filter through the plug-in's call entry, with tracing off and on; the replay of its
// host calls (its floor) and the direct walk of the same trees, which it is measured against.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "bench/bench_support.h"
#include "bench/benchmarks.h"

namespace qvbench {
namespace {

struct Shape {
  int32_t parts;
  int32_t objects;
};

// The message shapes measured. 1 x 100, 100 x 100 and 1000 x 100 hold 10^2, 10^4 and 10^5
// statuses with the same number of objects per part, for the cost per status.
constexpr Shape kShapes[] = {{1, 1}, {3, 5}, {20, 20}, {1, 100}, {100, 100}, {1000, 100}};

// One tree per shape, built on first use and kept for the process (never freed: the host's
// modules may be gone by the time static objects are destroyed).
HostTree& MessageOf(Shape shape) {
  static auto* trees = new std::map<std::pair<int32_t, int32_t>, std::unique_ptr<HostTree>>();
  auto& tree = (*trees)[{shape.parts, shape.objects}];
  if (!tree) {
    tree = std::make_unique<HostTree>();
    BuildCleanMessage(*tree, shape.parts, shape.objects);
  }
  return *tree;
}

std::string ShapeName(Shape shape) {
  return std::to_string(shape.parts) + "x" + std::to_string(shape.objects);
}

void SetStatusCounters(benchmark::State& state, Shape shape) {
  const double statuses = static_cast<double>(shape.parts) * shape.objects;
  state.counters["statuses"] = statuses;
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(statuses));
}

void FilterThroughEntry(benchmark::State& state, Shape shape, bool tracing) {
  const CallEntry call = PluginCallEntry();
  QVPAR::ParamNode* root = MessageOf(shape).root();
  SetTracing(tracing);
  if (call(nullptr, u"CHANGE_SUBJECT_FILTER", nullptr, root) != 100) {
    SetTracing(false);
    state.SkipWithError("the filter did not finish with 100");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(call(nullptr, u"CHANGE_SUBJECT_FILTER", nullptr, root));
  }
  SetTracing(false);
  SetStatusCounters(state, shape);
}

void Replay(benchmark::State& state, Shape shape) {
  QVPAR::ParamNode* root = MessageOf(shape).root();
  SetTracing(false);
  if (ReplayVerdict(root) != 4) {
    state.SkipWithError("the replay found something to report");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(ReplayVerdict(root));
  SetStatusCounters(state, shape);
}

void DirectWalk(benchmark::State& state, Shape shape) {
  QVPAR::ParamNode* root = MessageOf(shape).root();
  if (DirectWalkVerdict(root) != 4) {
    state.SkipWithError("the direct walk found something to report");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(DirectWalkVerdict(root));
  SetStatusCounters(state, shape);
}

}  // namespace

void RegisterFilterBenchmarks() {
  for (const Shape shape : kShapes) {
    const std::string name = ShapeName(shape);
    benchmark::RegisterBenchmark(("filter/trace_off/" + name).c_str(), FilterThroughEntry, shape,
                                 false);
    benchmark::RegisterBenchmark(("filter/trace_on/" + name).c_str(), FilterThroughEntry, shape,
                                 true);
    benchmark::RegisterBenchmark(("replay/" + name).c_str(), Replay, shape);
    benchmark::RegisterBenchmark(("walk/" + name).c_str(), DirectWalk, shape);
  }
}

}  // namespace qvbench
