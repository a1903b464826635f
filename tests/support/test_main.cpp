// The main of every test program: runs GoogleTest with a listener that resets the stand-in
// host's process-wide settings before each test and checks its live-object audit after each.
#include <gtest/gtest.h>

#include "runtime/console.h"
#include "standin/standin_control.h"

namespace {

// Leaks are measured against the counts at the start of the test, which are zero unless an
// earlier test leaked (and failed for it): one leak fails one test, not every later one.
class AuditListener final : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override {
    standin::SetTraceState(standin::TraceState{});
    standin::SetTraceSink(nullptr);
    standin::SetFailureSink(nullptr);
    standin::SetFaultObserver(nullptr);
    standin::ResetCallCount();
    at_start_ = standin::GetLiveCounts();
  }

  void OnTestEnd(const testing::TestInfo&) override {
    standin::DisarmFault();
    const standin::LiveCounts now = standin::GetLiveCounts();
    EXPECT_TRUE(now == at_start_)
        << "live host objects after the test: factories " << now.factories - at_start_.factories
        << ", values " << now.values - at_start_.values << ", errors "
        << now.errors - at_start_.errors << " more than at its start";
  }

 private:
  standin::LiveCounts at_start_;
};

}  // namespace

int main(int argc, char** argv) {
  qv::UseBinaryStdio();
  testing::InitGoogleTest(&argc, argv);
  testing::UnitTest::GetInstance()->listeners().Append(new AuditListener);
  return RUN_ALL_TESTS();
}
