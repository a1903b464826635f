// The full capture's clauses, the step guard and the four endings.
#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>

#include "capture/failure_capture.h"
#include "host/holder.h"
#include "host/qvpar.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/support/recorder.h"
#include "tests/support/tree_builder.h"

namespace {

// Checks how FullCapture turns a thrown failure into a held error and a report to the host, and
// how StepGuard and the four endings dispose of one. The tests throw on purpose inside a guarded
// callable or hand an ending a ready-made error, then compare what the fixture's recorder saw with
// what is still held. Where GetLiveCounts is read at the end, zero errors shows that the reference
// carried by the throw or the holder was given back. The site below supplies the module, file and
// line that the reports must carry.
constexpr qv::CaptureSite kSite{u"ZN_Change_Subject_Plugin", "filter.cpp", 225};

// Makes a host error with the argument A\B and returns the only reference to it. Tests that throw
// it call Detach first, so that the reference travels with the raw pointer and the holder's
// destructor does not release it.
qv::HeldError NewError(int32_t code) {
  qv::HeldError error;
  QVERR_CreateError(error.Out(), u"QVPAR", code, "lookup.cpp", 10, u"A\\B");
  return error;
}

class CaptureTest : public testing::Test {
 protected:
  // "QVSTD 1183 at filter.cpp:225, no argument" style summary of a held error.
  static std::string Summary(const qv::HeldError& held) {
    if (!held) return "nothing";
    const standin::ErrorInfo info = standin::DescribeError(held.Get());
    std::string out = qv::ToUtf8(info.module);
    out += " " + std::to_string(info.code) + " at " + info.file + ":" + std::to_string(info.line);
    if (info.has_arg) out += " with argument";
    return out;
  }

  // Constructed anew for each test, because gtest builds a fixture object per test, so one test's
  // events do not reach the next.
  qvtest::Recorder recorder_;
};

TEST_F(CaptureTest, CompletedBlockHoldsNothingAndReportsNothing) {
  int ran = 0;
  qv::HeldError held = qv::FullCapture(kSite, [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(held);
  EXPECT_TRUE(recorder_.failures().empty());
}

TEST_F(CaptureTest, HostErrorIsReportedAtFiveAndHeldWithItsOwnReference) {
  QVERR::Error* thrown = nullptr;
  qv::HeldError held = qv::FullCapture(kSite, [&] {
    // Detach leaves the holder empty, so the thrown pointer carries the single reference that
    // FullCapture has to take over. The pointer is kept outside the lambda to compare identities
    // afterwards.
    thrown = NewError(1044).Detach();
    throw thrown;
  });
  EXPECT_EQ(held.Get(), thrown);
  EXPECT_EQ(standin::GetLiveCounts().errors, 1) << "no new error is made";
  // AddRef returns the new count: 1 held plus 1 added gives 2, while a capture that had added a
  // reference of its own would give 3. The Release below undoes this probe.
  EXPECT_EQ(held->AddRef(), 2u) << "held without an extra reference";
  held->Release();

  ASSERT_EQ(recorder_.failures().size(), 1u);
  const qvtest::FailureEvent& report = recorder_.failures()[0];
  EXPECT_EQ(report.level, 5);
  EXPECT_EQ(report.error_text, "QVPAR 1044 \"A\\B\"");
  EXPECT_EQ(report.module, "ZN_Change_Subject_Plugin");
  EXPECT_EQ(report.file, "filter.cpp");
  EXPECT_EQ(report.line, 225);
}

// The clause each failure lands in, told by what is reported and what is held.
TEST_F(CaptureTest, EachClauseReportsAndHolds) {
  struct Case {
    const char* what;
    void (*thrower)();
    int32_t level;
    const char* held;
  };
  // A bad_alloc and the other standard exceptions are held as the same code 1182, so only the
  // report level, 5 against 1, tells their clauses apart. The report names no error in any row,
  // although a newly made one is held.
  const Case cases[] = {
      {"null error", [] { throw static_cast<QVERR::Error*>(nullptr); }, 5,
       "QVSTD 1183 at filter.cpp:225"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, 5, "QVSTD 1182 at filter.cpp:225"},
      {"out_of_range", [] { (void)std::string("ab").at(5); }, 1, "QVSTD 1182 at filter.cpp:225"},
      {"logic_error", [] { throw std::logic_error("x"); }, 1, "QVSTD 1182 at filter.cpp:225"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.Clear();
    qv::HeldError held = qv::FullCapture(kSite, c.thrower);
    EXPECT_EQ(Summary(held), c.held);
    ASSERT_EQ(recorder_.failures().size(), 1u);
    EXPECT_EQ(recorder_.failures()[0].level, c.level);
    EXPECT_EQ(recorder_.failures()[0].error_text, "no error");
    EXPECT_EQ(recorder_.failures()[0].line, 225);
  }
}

// An int and a string literal match none of the clauses, so they must leave both the capture and
// the guard unchanged.
TEST_F(CaptureTest, UnknownThrownTypePassesThroughUnreported) {
  EXPECT_THROW((void)qv::FullCapture(kSite, [] { throw 42; }), int);
  EXPECT_THROW(qv::StepGuard(kSite, [] { throw "text"; }), const char*);
  EXPECT_TRUE(recorder_.failures().empty());
}

// Injected faults of each kind, caught around a real host call.
TEST_F(CaptureTest, InjectedFaultsLandInTheirClauses) {
  qvtest::Tree tree;
  tree.root().Int(u"A", 1);
  struct Case {
    standin::FaultKind kind;
    int32_t level;
    const char* held;
    const char* reported;
  };
  const Case cases[] = {
      {standin::FaultKind::kHostError, 5, "QVPAR 1048 at ", "QVPAR 1048 \"ParamNode::GetValue\""},
      {standin::FaultKind::kNullError, 5, "QVSTD 1183 at filter.cpp:225", "no error"},
      {standin::FaultKind::kBadAlloc, 5, "QVSTD 1182 at filter.cpp:225", "no error"},
      {standin::FaultKind::kStdException, 1, "QVSTD 1182 at filter.cpp:225", "no error"},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    // Armed once, for the first host call that follows, so that GetValue inside the capture is the
    // call that fails.
    standin::ArmFault(1, standin::FaultMode::kOnce, c.kind);
    qv::Holder<QVPAR::ParamValue> value;
    qv::HeldError held = qv::FullCapture(kSite, [&] { tree.node()->GetValue(u"A", value.Out()); });
    // The failed call must leave the out parameter empty, whichever kind of fault it met.
    EXPECT_FALSE(value);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The host error needs it: its file and line come from elsewhere, and the expected text stops
    // before them.
    EXPECT_EQ(Summary(held).rfind(c.held, 0), 0u) << Summary(held);
    ASSERT_EQ(recorder_.failures().size(), 1u);
    EXPECT_EQ(recorder_.failures()[0].level, c.level);
    EXPECT_EQ(recorder_.failures()[0].error_text, c.reported);
  }
}

TEST_F(CaptureTest, StepGuardReportsReleasesAndHoldsNothing) {
  struct Case {
    const char* what;
    void (*thrower)();
    int32_t level;
    const char* reported;
  };
  // The levels differ from those of the full capture: host and null errors are reported at 3
  // instead of 5, and bad_alloc joins the other standard exceptions at 1.
  const Case cases[] = {
      {"host error", [] { throw NewError(1042).Detach(); }, 3, "QVPAR 1042 \"A\\B\""},
      {"null error", [] { throw static_cast<QVERR::Error*>(nullptr); }, 3, "no error"},
      {"bad_alloc", [] { throw std::bad_alloc(); }, 1, "no error"},
      {"runtime_error", [] { throw std::runtime_error("x"); }, 1, "no error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recorder_.Clear();
    int after = 0;
    qv::StepGuard(kSite, c.thrower);
    ++after;
    EXPECT_EQ(after, 1);
    EXPECT_EQ(standin::GetLiveCounts().errors, 0) << "nothing held, the host error released";
    ASSERT_EQ(recorder_.failures().size(), 1u);
    EXPECT_EQ(recorder_.failures()[0].level, c.level);
    EXPECT_EQ(recorder_.failures()[0].error_text, c.reported);
  }
  recorder_.Clear();
  int steps = 0;
  // Round 1 throws before its increment while rounds 0 and 2 count, so steps ends at 2 with one
  // report. A failing step loses only the rest of itself.
  for (int i = 0; i < 3; ++i) {
    qv::StepGuard(kSite, [&] {
      if (i == 1) throw std::runtime_error("skip");
      ++steps;
    });
  }
  EXPECT_EQ(steps, 2);
  EXPECT_EQ(recorder_.failures().size(), 1u);
}

TEST_F(CaptureTest, ResultCodeEndingTracesWhenOpenAndGives99) {
  qvtest::StartTrace(3);
  EXPECT_EQ(qv::EndWithResultCode(kSite, NewError(1044), 100), 99);
  ASSERT_EQ(recorder_.traces().size(), 1u);
  EXPECT_EQ(recorder_.traces()[0].level, 3);
  EXPECT_EQ(recorder_.traces()[0].module, "ZN_Change_Subject_Plugin");
  EXPECT_EQ(recorder_.traces()[0].text, "QVPAR 1044: path segment not found: \"A\\B\"\n");

  // Level 4 closes the gate, so the error is released and 99 returned without a second trace. The
  // call after it has an open gate but an empty holder, so it traces nothing either and passes the
  // given 100 through.
  qvtest::StartTrace(4);
  EXPECT_EQ(qv::EndWithResultCode(kSite, NewError(1044), 100), 99);
  qvtest::StartTrace(0);
  EXPECT_EQ(qv::EndWithResultCode(kSite, qv::HeldError(), 100), 100);
  EXPECT_EQ(recorder_.traces().size(), 1u);
  EXPECT_EQ(standin::GetLiveCounts().errors, 0);
}

TEST_F(CaptureTest, ClosedGateStillReportsAndGives99) {
  qvtest::StopTrace();
  qv::HeldError held = qv::FullCapture(kSite, [] { throw std::bad_alloc(); });
  EXPECT_EQ(recorder_.failures().size(), 1u) << "reported at the catch, before the ending";
  EXPECT_EQ(qv::EndWithResultCode(kSite, std::move(held), 100), 99);
  EXPECT_TRUE(recorder_.traces().empty());
}

TEST_F(CaptureTest, TraceOnlyEndingTracesWhenOpenAndReleases) {
  // An unwritten level leaves the gate open, so this first error is the one traced. Level 5 then
  // closes the gate, and the last call has an open gate but nothing to trace: one line from three
  // calls.
  qvtest::StartTraceLevelUnwritten();
  qv::EndWithTrace(kSite, NewError(1043));
  qvtest::StartTrace(5);
  qv::EndWithTrace(kSite, NewError(1043));
  qvtest::StartTrace(3);
  qv::EndWithTrace(kSite, qv::HeldError());
  ASSERT_EQ(recorder_.traces().size(), 1u);
  EXPECT_EQ(recorder_.traces()[0].text, "QVPAR 1043: name already present: \"A\\B\"\n");
  EXPECT_EQ(standin::GetLiveCounts().errors, 0);
}

TEST_F(CaptureTest, DefaultEndingReleasesWithoutTrace) {
  qvtest::StartTrace(3);
  // The return value tells whether an error was held, and it is the only sign of one here, since
  // no line appears even at the open level 3.
  EXPECT_TRUE(qv::EndWithDefault(NewError(1042)));
  EXPECT_FALSE(qv::EndWithDefault(qv::HeldError()));
  EXPECT_TRUE(recorder_.traces().empty());
  EXPECT_EQ(standin::GetLiveCounts().errors, 0);
}

TEST_F(CaptureTest, RethrowEndingCarriesExactlyOneReference) {
  // The unary plus turns each captureless lambda into a plain function pointer. Without it the two
  // lambdas would have different types and could not share one initializer list.
  for (auto thrower : {+[] { throw NewError(1043).Detach(); },
                       +[] { throw static_cast<QVERR::Error*>(nullptr); }}) {
    try {
      qv::HeldError held = qv::FullCapture(kSite, thrower);
      qv::EndWithRethrow(std::move(held));
      ADD_FAILURE() << "nothing re-thrown";
    } catch (QVERR::Error* error) {
      ASSERT_NE(error, nullptr) << "a null error is re-thrown as the new QVSTD 1183";
      // The pair probes the count, 2 and then 1, which shows that the exception carried one
      // reference. This handler owns it, so the last Release must bring it to 0 or the check after
      // the block finds a live error.
      EXPECT_EQ(error->AddRef(), 2u);
      EXPECT_EQ(error->Release(), 1u);
      EXPECT_EQ(standin::GetLiveCounts().errors, 1);
      EXPECT_EQ(error->Release(), 0u);
    }
    EXPECT_TRUE(standin::GetLiveCounts().AllZero());
  }
  // An empty holder means that nothing failed, so the ending has to return normally.
  EXPECT_NO_THROW(qv::EndWithRethrow(qv::HeldError()));
}

}  // namespace
