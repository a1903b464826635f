// The benchmarks' replay against the filter: on the messages the benchmarks measure, the replay
// must make exactly the filter's host calls, in its order and with its names and objects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bench/walks.h"
#include "filter/subject_filter.h"
#include "tests/support/call_log.h"

namespace {

struct Shape {
  int32_t parts;
  int32_t objects;
};

class ReplayCalls : public testing::TestWithParam<Shape> {};

TEST_P(ReplayCalls, MakesExactlyTheFiltersCalls) {
  const Shape shape = GetParam();
  qvbench::HostTree tree;
  qvbench::BuildCleanMessage(tree, shape.parts, shape.objects);

  qvtest::CallLog log;
  ASSERT_EQ(ChangeSubjectFilter(tree.root()), kFilterDone);
  const std::vector<std::string> filter_calls = log.lines();
  log.Clear();
  EXPECT_EQ(qvbench::ReplayVerdict(tree.root()), kVerdictNothing);
  const std::vector<std::string> replay_calls = log.lines();

  ASSERT_EQ(replay_calls.size(), filter_calls.size());
  for (std::size_t i = 0; i < filter_calls.size(); ++i) {
    ASSERT_EQ(replay_calls[i], filter_calls[i]) << "call " << i + 1;
  }
  // The direct walk agrees on the verdict.
  EXPECT_EQ(qvbench::DirectWalkVerdict(tree.root()), kVerdictNothing);
}

// Per status, the filter's 14 counted calls, 4 AddRefs, 6 Releases and one trace-gate question.
TEST(ReplayCalls, CostsWhatThePrescribedWalkCosts) {
  qvbench::HostTree small;
  qvbench::BuildCleanMessage(small, 2, 3);
  qvbench::HostTree large;
  qvbench::BuildCleanMessage(large, 2, 4);
  qvtest::CallLog log;
  qvbench::ReplayVerdict(small.root());
  const std::vector<std::string> three = log.lines();
  log.Clear();
  qvbench::ReplayVerdict(large.root());
  const std::vector<std::string> four = log.lines();
  // Two more statuses in all.
  ASSERT_EQ(four.size(), three.size() + 2 * (14 + 4 + 6 + 1));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ReplayCalls,
                         testing::Values(Shape{1, 1}, Shape{3, 5}, Shape{2, 12}, Shape{12, 2}),
                         [](const testing::TestParamInfo<Shape>& shape) {
                           return std::to_string(shape.param.parts) + "x" +
                                  std::to_string(shape.param.objects);
                         });

}  // namespace
