// The main of every test program: runs GoogleTest with a listener that resets the stand-in
// host's process-wide settings before each test and checks its live-object audit after each.
//
// With the argument --standin-strict (after GoogleTest's own), every test starts with the
// stand-in host in strict mode; without it, in its normal mode.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "runtime/console.h"
#include "standin/standin_control.h"

namespace {

// Leaks are measured against the counts at the start of the test, which are zero unless an
// earlier test leaked (and failed for it): one leak fails one test, not every later one.
class AuditListener final : public testing::EmptyTestEventListener {
 public:
  explicit AuditListener(bool strict) : strict_(strict) {}

  void OnTestStart(const testing::TestInfo&) override {
    standin::SetStrictMode(strict_);
    standin::SetTraceState(standin::TraceState{});
    standin::SetTraceSink(nullptr);
    standin::SetFailureSink(nullptr);
    standin::SetFaultObserver(nullptr);
    standin::SetCallRecorder(nullptr);
    standin::SetTraceCallRecorder(nullptr);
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
  bool strict_;
  standin::LiveCounts at_start_;
};

}  // namespace

int main(int argc, char** argv) {
  qv::UseBinaryStdio();
  testing::InitGoogleTest(&argc, argv);
  bool strict = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--standin-strict") == 0) {
      strict = true;
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  testing::UnitTest::GetInstance()->listeners().Append(new AuditListener(strict));
  return RUN_ALL_TESTS();
}
