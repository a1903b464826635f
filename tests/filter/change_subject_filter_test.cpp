// ChangeSubjectFilter on whole message trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "filter/subject_filter.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/filter/message_tree.h"
#include "tests/support/recorder.h"

namespace {

using qvtest::Message;
using qvtest::Recorder;
using qvtest::Tree;

// Runs ChangeSubjectFilter on message trees and checks its result, the subject, the
// ParametersChanged flag, the trace lines and the failure reports. The object statuses of all
// parts fold into one verdict, and a verdict rewrites the subject as "<verdict>:<old subject>".
// Missing or mistyped values still end with 100, while a null tree gives 99. Tests that compare
// trace lines open the gate before the call, because a closed gate drops them. The final test
// repeats one message with a fault placed at each host call in turn. SubjectOf reads the subject
// back, with "(none)" for a missing one.
std::string SubjectOf(Tree& tree) {
  qvtest::Node attributes = tree.root().NodeAt(u"MESSAGE_ATTRIBUTES");
  return attributes.Has(u"SUBJECT") ? qv::ToUtf8(attributes.StrAt(u"SUBJECT")) : "(none)";
}

// The outer vector holds the parts and each inner one the statuses of that part's objects: {{2},
// {3}} is two parts with one object each.
struct FoldCase {
  const char* name;
  std::vector<std::vector<int32_t>> parts;
  const char* subject;  // after the call; "Hello" when nothing is rewritten
};

TEST(ChangeSubjectFilter, FoldsEveryStatusOfEveryPartIntoTheSubject) {
  // The rows fix the ranking: 1 wins over everything before or after it, 3 and 8 share one text
  // and win over 2 in either order, and 0 and 4 to 7 change nothing. Parts do not start afresh, so
  // a later part can raise the verdict of an earlier one.
  const FoldCase cases[] = {
      {"3 then 1", {{3, 1}}, "<Message is infected>:<Hello>"},
      {"2 alone", {{2}}, "<Message has been disinfected>:<Hello>"},
      {"3 then 2", {{3, 2}}, "<Message has a suspicious part>:<Hello>"},
      {"8 then 3", {{8, 3}}, "<Message has a suspicious part>:<Hello>"},
      {"3 then 8", {{3, 8}}, "<Message has a suspicious part>:<Hello>"},
      {"1 then anything", {{1, 2, 3, 8, 0}}, "<Message is infected>:<Hello>"},
      {"inert statuses", {{0, 4, 5, 6, 7}}, "Hello"},
      {"no objects", {{}}, "Hello"},
      {"two parts fold together", {{2}, {3}}, "<Message has a suspicious part>:<Hello>"},
      {"infected in the last part", {{0, 2}, {4}, {8, 1}}, "<Message is infected>:<Hello>"},
  };
  for (const auto& c : cases) {
    Tree tree;
    BuildMessage(tree, qvtest::MessageOf(c.parts));
    EXPECT_EQ(ChangeSubjectFilter(tree.node()), 100) << c.name;
    EXPECT_EQ(SubjectOf(tree), c.subject) << c.name;
    const bool rewritten = std::string(c.subject) != "Hello";
    // The flag must be present exactly when the subject was rewritten, so a message with nothing
    // to report gains no new value.
    EXPECT_EQ(tree.root().NodeAt(u"MESSAGE_ATTRIBUTES").Has(u"ParametersChanged"), rewritten)
        << c.name;
  }
}

TEST(ChangeSubjectFilter, TracesEveryStepInOrder) {
  Tree tree;
  BuildMessage(tree, qvtest::MessageOf({{3, 1}}));
  qvtest::StartTrace(3);
  Recorder recorder;
  ASSERT_EQ(ChangeSubjectFilter(tree.node()), 100);
  // Status 3 sets the suspicious verdict and status 1 then replaces it. Both steps are traced, but
  // the new subject is announced once, after the walk and with the final verdict.
  EXPECT_EQ(recorder.trace_texts(), (std::vector<std::string>{
                                 "This is Subject Plug-in\n",
                                 "Starting analysis\n",
                                 "Total parts 1\n",
                                 "Total objects 2\n",
                                 "ObjectStatus: 3 \n",
                                 "Message has a suspicious part\n",
                                 "ObjectStatus: 1 \n",
                                 "Message is infected\n",
                                 "New subject is \"<Message is infected>:<Hello>\"\n",
                             }));
  for (const auto& trace : recorder.traces()) {
    EXPECT_EQ(trace.module, "ZN_Change_Subject_Plugin");
    EXPECT_EQ(trace.level, 3);
  }
  // The two refused adds of the overwrite, and nothing else.
  ASSERT_EQ(recorder.failures().size(), 1u);  // SUBJECT exists; ParametersChanged is new
  EXPECT_EQ(recorder.failures()[0].line, 292);
}

TEST(ChangeSubjectFilter, TracesTheDisinfectedLineEvenWhenTheVerdictStays) {
  Tree tree;
  BuildMessage(tree, qvtest::MessageOf({{3, 2}}));
  qvtest::StartTrace(3);
  Recorder recorder;
  ChangeSubjectFilter(tree.node());
  const auto texts = recorder.trace_texts();
  // Four lines precede the objects, at 0 to 3, and the first object takes 4 and 5, so the second
  // one's pair is at 6 and 7. The size is asserted first because those indexes would otherwise be
  // out of range.
  ASSERT_GE(texts.size(), 8u);
  EXPECT_EQ(texts[6], "ObjectStatus: 2 \n");
  EXPECT_EQ(texts[7], "Message has been disinfected\n");
}

TEST(ChangeSubjectFilter, ActsOnlyAtTheLastPart) {
  Tree tree;
  Message message = qvtest::MessageOf({{1}, {1}, {1}});
  // Part 2 of 3 is not the last, so the filter has to stop after its opening line, even though
  // each part holds a status of 1.
  message.current_part = 2;
  BuildMessage(tree, message);
  const std::string before = tree.Render();
  qvtest::StartTrace(3);
  Recorder recorder;
  // Reset after the tree is built, so that the count covers the filter alone.
  standin::ResetCallCount();
  EXPECT_EQ(ChangeSubjectFilter(tree.node()), 100);
  // The factory, then per count: a lookup of the name, its kind and its content.
  EXPECT_EQ(standin::GetCallCount(), 7u);
  EXPECT_EQ(recorder.trace_texts(), std::vector<std::string>{"This is Subject Plug-in\n"});
  EXPECT_EQ(tree.Render(), before);
  EXPECT_TRUE(recorder.failures().empty());
}

TEST(ChangeSubjectFilter, MissingCountsReadAsZeroAndWalkNothing) {
  Tree tree;
  tree.root().AddNode(u"MESSAGE_ATTRIBUTES").Str(u"SUBJECT", u"Hello");
  const std::string before = tree.Render();
  qvtest::StartTrace(3);
  Recorder recorder;
  EXPECT_EQ(ChangeSubjectFilter(tree.node()), 100);
  EXPECT_EQ(recorder.trace_texts(), (std::vector<std::string>{"This is Subject Plug-in\n",
                                                       "Starting analysis\n", "Total parts 0\n"}));
  EXPECT_EQ(tree.Render(), before);
  // Each missing count is reported once, both from the same line. They read as 0, and 0 equals 0,
  // so the message passes as being at its last part and the analysis starts with no part to visit.
  ASSERT_EQ(recorder.failures().size(), 2u);
  EXPECT_EQ(recorder.failures()[0].line, 88);
  EXPECT_EQ(recorder.failures()[1].line, 88);
}

TEST(ChangeSubjectFilter, EqualNegativeCountsVisitNoPart) {
  Tree tree;
  // Equal counts pass the last-part check even when negative. PART_ATTRIBUTE1 exists so that a
  // wrong visit would show up as a "Total objects" line.
  tree.root().Int(u"NumParts", -3).Int(u"CurrentPart", -3);
  tree.root().AddNode(u"PART_ATTRIBUTE1").AddNode(u"AV_FILTER").Int(u"ObjectCount", 1);
  qvtest::StartTrace(3);
  Recorder recorder;
  EXPECT_EQ(ChangeSubjectFilter(tree.node()), 100);
  EXPECT_EQ(recorder.trace_texts(), (std::vector<std::string>{"This is Subject Plug-in\n",
                                                       "Starting analysis\n", "Total parts -3\n"}));
}

TEST(ChangeSubjectFilter, APartWithoutObjectCountHasNoObjects) {
  Tree tree;
  tree.root().Int(u"NumParts", 1).Int(u"CurrentPart", 1);
  // The object's status of 1 would mean infected, but without an ObjectCount the part reads as
  // having 0 objects, so OBJECT1 is not looked at.
  tree.root().AddNode(u"PART_ATTRIBUTE1").AddNode(u"AV_FILTER").AddNode(u"OBJECT1").Int(
      u"ObjectStatus", 1);
  qvtest::StartTrace(3);
  Recorder recorder;
  EXPECT_EQ(ChangeSubjectFilter(tree.node()), 100);
  const auto texts = recorder.trace_texts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[3], "Total objects 0\n");
}

TEST(ChangeSubjectFilter, AMissingOrMistypedStatusCountsAsNothingToReport) {
  Tree tree;
  tree.root().Int(u"NumParts", 1).Int(u"CurrentPart", 1);
  qvtest::Node av = tree.root().AddNode(u"PART_ATTRIBUTE1").AddNode(u"AV_FILTER");
  av.Int(u"ObjectCount", 3);
  av.AddNode(u"OBJECT1").Str(u"ObjectStatus", u"1");  // a string, not an integer
  av.AddNode(u"OBJECT3").Int(u"ObjectStatus", 8);     // OBJECT2 is missing
  // The node has no SUBJECT, so the old subject reads as empty and the rewritten one ends in
  // ":<>".
  tree.root().AddNode(u"MESSAGE_ATTRIBUTES");
  qvtest::StartTrace(3);
  Recorder recorder;
  EXPECT_EQ(ChangeSubjectFilter(tree.node()), 100);
  const auto texts = recorder.trace_texts();
  ASSERT_GE(texts.size(), 7u);
  // A status that cannot be read becomes 4, one of the values that change nothing. The walk
  // therefore goes on past OBJECT1 and OBJECT2, and the 8 of OBJECT3 decides the verdict.
  EXPECT_EQ(texts[4], "ObjectStatus: 4 \n");
  EXPECT_EQ(texts[5], "ObjectStatus: 4 \n");
  EXPECT_EQ(texts[6], "ObjectStatus: 8 \n");
  EXPECT_EQ(SubjectOf(tree), "<Message has a suspicious part>:<>");
  // The first report belongs to OBJECT1, whose status is a string, since both counts before it
  // read well.
  EXPECT_EQ(recorder.failures()[0].error.code, 1042);
}

TEST(ChangeSubjectFilter, MissingMessageAttributesStillEndsWith100) {
  Tree tree;
  Message message = qvtest::MessageOf({{1}});
  message.has_attributes = false;
  BuildMessage(tree, message);
  const std::string before = tree.Render();
  qvtest::StartTrace(3);
  Recorder recorder;
  EXPECT_EQ(ChangeSubjectFilter(tree.node()), 100);
  EXPECT_EQ(tree.Render(), before);
  ASSERT_FALSE(recorder.failures().empty());
  EXPECT_EQ(recorder.failures().back().line, 110);
  // The error is traced as its own text with a line end added, and it is the last line: no new
  // subject can be written, yet the result stays 100.
  EXPECT_EQ(recorder.trace_texts().back(), qv::ToUtf8(recorder.failures().back().error.text) + "\n");
}

TEST(ChangeSubjectFilter, ANullTreeIsACapturedFailure) {
  qvtest::StartTrace(3);
  Recorder recorder;
  // Without a tree no analysis is possible, so the failure reaches the filter's outer capture,
  // which gives 99 and a report at level 5. The second trace line is that error's text.
  EXPECT_EQ(ChangeSubjectFilter(nullptr), 99);
  ASSERT_EQ(recorder.failures().size(), 1u);
  EXPECT_EQ(recorder.failures()[0].line, 233);
  EXPECT_EQ(recorder.failures()[0].level, 5);
  EXPECT_EQ(recorder.failures()[0].module, "ZN_Change_Subject_Plugin");
  const auto texts = recorder.trace_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[1], qv::ToUtf8(recorder.failures()[0].error.text) + "\n");
}

TEST(ChangeSubjectFilter, TheGateChangesOnlyTheTraces) {
  struct GateCase {
    bool started;
    int32_t level;
    bool traced;
  };
  const GateCase gates[] = {{false, 3, false}, {true, 4, false}, {true, 5, false},
                            {true, 3, true},   {true, 0, true},  {true, -1, true}};
  for (const auto& gate : gates) {
    Tree tree;
    BuildMessage(tree, qvtest::MessageOf({{1}}));
    if (gate.started) {
      qvtest::StartTrace(gate.level);
    } else {
      // The level is passed on for a stopped trace too. The first row thus has an acceptable level
      // 3, and only the stopped state closes the gate.
      qvtest::StopTrace(gate.level);
    }
    Recorder recorder;
    EXPECT_EQ(ChangeSubjectFilter(tree.node()), 100);
    EXPECT_EQ(SubjectOf(tree), "<Message is infected>:<Hello>");
    EXPECT_EQ(recorder.traces().empty(), !gate.traced) << gate.started << " " << gate.level;
    // Failure reports reach the host whether or not tracing is on.
    EXPECT_EQ(recorder.failures().size(), 1u);
  }
}

// Fails every host call in turn and checks what is left: a result of 100 or 99, a subject that
// is either untouched or a whole rewrite, a flag set only after the subject, every object read.
TEST(ChangeSubjectFilter, SurvivesAFaultAtEveryHostCall) {
  const standin::FaultKind kinds[] = {standin::FaultKind::kHostError,
                                      standin::FaultKind::kNullError,
                                      standin::FaultKind::kBadAlloc,
                                      standin::FaultKind::kStdException};
  // With statuses 3 and 1, a lost second status leaves the suspicious text, a lost first one still
  // gives infected, and an old subject that could not be read leaves "<>". Anything else would be
  // a partly written subject.
  const std::vector<std::string> allowed = {"Hello", "<Message has a suspicious part>:<Hello>",
                                            "<Message has a suspicious part>:<>",
                                            "<Message is infected>:<Hello>",
                                            "<Message is infected>:<>"};
  // A run without a fault counts the host calls of this message, and the sweep below places its
  // fault at each number from 1 to that count.
  uint64_t calls = 0;
  {
    Tree tree;
    BuildMessage(tree, qvtest::MessageOf({{3, 1}}));
    standin::ResetCallCount();
    ChangeSubjectFilter(tree.node());
    calls = standin::GetCallCount();
  }
  ASSERT_GT(calls, 20u);
  // These count the runs that lost a write. The checks on them sit behind conditions, so without
  // the totals the sweep could pass without having met either case.
  int subject_write_failed = 0;
  int flag_write_failed = 0;
  for (auto kind : kinds) {
    for (auto mode : {standin::FaultMode::kOnce, standin::FaultMode::kFrom}) {
      for (uint64_t n = 1; n <= calls; ++n) {
        Tree tree;
        BuildMessage(tree, qvtest::MessageOf({{3, 1}}));
        qvtest::StartTrace(3);
        Recorder recorder;
        // Armed after the tree and the recorder are set up, so that call n falls inside the
        // filter.
        standin::ArmFault(n, mode, kind);
        const int32_t result = ChangeSubjectFilter(tree.node());
        const standin::FaultReport report = standin::GetFaultReport();
        // Disarmed before the checks, which read the tree again and must not run into a fault that
        // is still armed.
        standin::DisarmFault();
        SCOPED_TRACE("call " + std::to_string(n) + " " + report.first_operation);
        // A fault that never fired would make this run an ordinary one and its checks meaningless.
        ASSERT_TRUE(report.fired);
        EXPECT_TRUE(result == 100 || result == 99);

        const std::string subject = SubjectOf(tree);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), subject), allowed.end()) << subject;
        const bool flagged =
            tree.root().NodeAt(u"MESSAGE_ATTRIBUTES").Has(u"ParametersChanged");
        if (flagged) {
          EXPECT_NE(subject, "Hello");
        }

        const auto texts = recorder.trace_texts();
        // Once the object count was read, both objects were read, failing or not.
        if (std::find(texts.begin(), texts.end(), "Total objects 2\n") != texts.end()) {
          const auto statuses = std::count_if(texts.begin(), texts.end(), [](const std::string& t) {
            return t.rfind("ObjectStatus: ", 0) == 0;
          });
          EXPECT_EQ(statuses, 2);
        }
        // A rewrite whose subject write failed leaves the flag unwritten; a failed flag write
        // leaves the new subject.
        const bool announced = std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
          return t.rfind("New subject is", 0) == 0;
        });
        // The new subject is traced before it is written, so an announcement with "Hello" still in
        // place marks a failed subject write.
        if (announced && subject == "Hello") {
          EXPECT_FALSE(flagged);
          ++subject_write_failed;
        }
        if (subject != "Hello" && !flagged) ++flag_write_failed;
        // A 99 comes only from a failure that ended the run before the rewrite began, so no new
        // subject may have been announced.
        if (result == 99) {
          EXPECT_FALSE(announced);
        }
      }
    }
  }
  // The sweep reached both writes.
  EXPECT_GT(subject_write_failed, 0);
  EXPECT_GT(flag_write_failed, 0);
}

}  // namespace
