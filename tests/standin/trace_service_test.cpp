// The trace service: state, formatting and sinks.
#include <gtest/gtest.h>

#include <new>

#include "host/qvtrace.h"
#include "standin/standin_control.h"
#include "tests/support/recorder.h"

namespace {

TEST(TraceService, IsTraceStartedFollowsTheState) {
  struct Case {
    standin::TraceState state;
    bool started;
    int32_t level_seen;  // starting from 77
  };
  // Each state is {started, level, level written}. The last row leaves the level unwritten, so the
  // caller's 77 survives although the trace is started; the first two show that a level is written
  // even when it is not.
  const Case cases[] = {
      {{false, 0, true}, false, 0},
      {{false, 4, true}, false, 4},
      {{true, 3, true}, true, 3},
      {{true, -1, true}, true, -1},
      {{true, 5, false}, true, 77},
  };
  for (const Case& c : cases) {
    standin::SetTraceState(c.state);
    // Set anew for each row, so a level written for an earlier row cannot pass for an untouched
    // one.
    int32_t level = 77;
    EXPECT_EQ(QVSTD::IsTraceStarted(&level), c.started);
    EXPECT_EQ(level, c.level_seen);
  }
}

TEST(TraceService, TraceFormatsAndHandsTheLineToTheSink) {
  qvtest::Recorder recorder;
  // %s takes "filter", %d takes -7 and %% gives one percent sign. The null for %ls adds no text,
  // and the unknown %q is copied as it stands.
  QVSTD::Trace(3, u"ZN_Subject_Plugin", u"%s got %d%%, %ls%q\n", u"filter", int32_t{-7}, nullptr);
  ASSERT_EQ(recorder.traces().size(), 1u);
  EXPECT_EQ(recorder.traces()[0].level, 3);
  EXPECT_EQ(recorder.traces()[0].module, "ZN_Subject_Plugin");
  EXPECT_EQ(recorder.traces()[0].text, "filter got -7%, %q\n");
}

TEST(TraceService, TraceIsWrittenWhateverTheState) {
  // The gate is the caller's: the service writes every line it is given.
  qvtest::Recorder recorder;
  qvtest::StopTrace();
  QVSTD::Trace(3, u"M", u"line\n");
  EXPECT_EQ(recorder.traces().size(), 1u);
}

TEST(TraceService, TraceLetsNothingOut) {
  standin::SetTraceSink([](int32_t, const std::u16string&, const std::u16string&) {
    throw std::bad_alloc();
  });
  // The sink throws on this line, and Trace must keep the exception from its caller.
  EXPECT_NO_THROW(QVSTD::Trace(3, u"M", u"%s\n", u"x"));
  standin::SetTraceSink(nullptr);
  // Capturing starts once the null sink has brought back the default one, which writes to stderr.
  // Null module and format both read as empty, and a line break is added only where the text does
  // not end in one.
  testing::internal::CaptureStderr();
  QVSTD::Trace(3, nullptr, nullptr);
  QVSTD::Trace(3, u"ZN_Subject_Plugin", u"hello \u00e9\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "trace level 3 [] \ntrace level 3 [ZN_Subject_Plugin] hello \xc3\xa9\n");
}

}  // namespace
