// The trace gate and the one call form of the trace.
#include <gtest/gtest.h>

#include "capture/trace_gate.h"
#include "standin/standin_control.h"
#include "tests/support/recorder.h"

namespace {

// Runs TraceEnabled through a table of trace states, then sends lines through TraceLine while the
// state changes between calls. The gate is open when tracing is started and the level is 3 or
// less, negative levels included, so the rows for 3 and 4 form the boundary. An unwritten level
// counts as 0, whatever the state stores. The trace state is process-wide, so each case sets it
// before asking.
TEST(TraceGate, OpensForStartedTracingAtLevelThreeOrLess) {
  struct Case {
    standin::TraceState state;
    bool open;
  };
  const Case cases[] = {
      {{true, -1, true}, true},
      {{true, INT32_MIN, true}, true},
      {{true, 0, true}, true},
      {{true, 3, true}, true},
      {{true, 4, true}, false},
      {{true, 5, true}, false},
      {{true, INT32_MAX, true}, false},
      {{true, 5, false}, true},  // level unwritten: read as 0
      {{false, 0, true}, false},
      {{false, 3, true}, false},
      {{false, -1, true}, false},
      {{false, 0, false}, false},
  };
  for (const Case& c : cases) {
    standin::SetTraceState(c.state);
    EXPECT_EQ(TraceEnabled(), c.open)
        << "started " << c.state.started << " level " << c.state.level << " written "
        << c.state.write_level;
  }
}

TEST(TraceGate, TraceLineAsksTheGateBeforeEveryLine) {
  qvtest::Recorder recorder;
  qvtest::StartTrace(3);
  qv::TraceLine(u"ZN_Subject_Plugin", u"first %s %d\n", static_cast<const char16_t*>(u"a"),
                int32_t{1});
  qvtest::StartTrace(4);
  qv::TraceLine(u"ZN_Subject_Plugin", u"second\n");
  qvtest::StopTrace();
  qv::TraceLine(u"ZN_Subject_Plugin", u"third\n");
  qvtest::StartTraceLevelUnwritten();
  qv::TraceLine(u"ZN_Change_Subject_Plugin", u"fourth\n");

  // The first and fourth lines pass; the second meets level 4 and the third meets stopped tracing.
  // The fourth arrives at level 3 although its gate read 0, so a line's level does not follow the
  // gate's.
  ASSERT_EQ(recorder.traces().size(), 2u);
  EXPECT_EQ(recorder.traces()[0].level, 3);
  EXPECT_EQ(recorder.traces()[0].module, "ZN_Subject_Plugin");
  EXPECT_EQ(recorder.traces()[0].text, "first a 1\n");
  EXPECT_EQ(recorder.traces()[1].level, 3);
  EXPECT_EQ(recorder.traces()[1].module, "ZN_Change_Subject_Plugin");
  EXPECT_EQ(recorder.traces()[1].text, "fourth\n");
}

}  // namespace
