// FoldObjectStatus and RewriteSubject, called directly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/subject_filter.h"
#include "runtime/wide.h"
#include "tests/filter/message_tree.h"
#include "tests/support/recorder.h"

namespace {

using qvtest::Recorder;
using qvtest::Tree;

// The three texts end in a line feed because the tests compare a whole trace line, and the line
// feed is part of it. The subject text built by RewriteSubject uses the same words without that
// line end.
const std::string kInfected = "Message is infected\n";
const std::string kDisinfected = "Message has been disinfected\n";
const std::string kSuspicious = "Message has a suspicious part\n";

// A verdict of 1 absorbs everything, and status 1 turns any verdict into 1. Otherwise the old
// verdict matters: status 2 gives 2 from 2, 3 from 3 or 4, and 5 from 5. For example, verdict 4
// with status 2 reads table[3][1], which is 3, while verdict 4 with status 8 reads table[3][3],
// which is 5.
TEST(FoldObjectStatus, FollowsTheWholeTable) {
  // Rows: current verdict 1..5; columns: status 1, 2, 3, 8, and each status with no effect.
  const int32_t table[5][4] = {
      {1, 1, 1, 1}, {1, 2, 2, 5}, {1, 3, 2, 5}, {1, 3, 2, 5}, {1, 5, 2, 5}};
  // The order here ties three arrays together: index s picks the status, its table column and its
  // trace line. Statuses 3 and 8 share one text although they lead to different verdicts.
  const int32_t statuses[4] = {1, 2, 3, 8};
  const std::string lines[4] = {kInfected, kDisinfected, kSuspicious, kSuspicious};
  qvtest::StartTrace(3);
  Recorder recorder;
  for (int32_t current = 1; current <= 5; ++current) {
    for (int s = 0; s < 4; ++s) {
      recorder.Clear();
      // The fold changes its argument in place, so each call starts from a fresh copy. Without it,
      // one status would feed its result into the next.
      int32_t verdict = current;
      FoldObjectStatus(statuses[s], verdict);
      EXPECT_EQ(verdict, table[current - 1][s]) << "verdict " << current << ", status "
                                                << statuses[s];
      // The line names the status, not the resulting verdict.
      EXPECT_EQ(recorder.trace_texts(), std::vector<std::string>{lines[s]});
    }
    // These values fill the gap between 3 and 8, sit just outside the known statuses or are the
    // extremes of the type. Such a status must leave both the verdict and the trace untouched.
    for (int32_t inert : {0, 4, 5, 6, 7, 9, -1, INT32_MIN, INT32_MAX}) {
      recorder.Clear();
      int32_t verdict = current;
      FoldObjectStatus(inert, verdict);
      EXPECT_EQ(verdict, current) << "status " << inert;
      EXPECT_TRUE(recorder.traces().empty());
    }
  }
}

TEST(FoldObjectStatus, TracesUnderTheFilterModuleAtLevelThree) {
  qvtest::StartTrace(3);
  Recorder recorder;
  int32_t verdict = 4;
  FoldObjectStatus(1, verdict);
  ASSERT_EQ(recorder.traces().size(), 1u);
  EXPECT_EQ(recorder.traces()[0].level, 3);
  EXPECT_EQ(recorder.traces()[0].module, "ZN_Change_Subject_Plugin");
}

// One row of the rewrite table: the verdict passed in and the subject expected when the old one is
// "Hello".
struct RewriteCase {
  int32_t verdict;
  const char* new_subject;  // null: nothing is written
};

// Verdicts 2 and 5 share a text, so the subject alone cannot tell them apart. Verdict 4 and the
// values outside 1..5 must change nothing.
TEST(RewriteSubject, WritesTheVerdictTextAndTheOldSubject) {
  const RewriteCase cases[] = {
      {1, "<Message is infected>:<Hello>"},
      {2, "<Message has a suspicious part>:<Hello>"},
      {5, "<Message has a suspicious part>:<Hello>"},
      {3, "<Message has been disinfected>:<Hello>"},
      {4, nullptr},
      {0, nullptr},
      {6, nullptr},
      {-1, nullptr},
  };
  for (const auto& c : cases) {
    // A new tree for each row, since a rewrite prefixes whatever subject it finds and would
    // otherwise stack the prefixes of earlier rows.
    Tree tree;
    tree.root().AddNode(u"MESSAGE_ATTRIBUTES").Str(u"SUBJECT", u"Hello");
    // Comparing the whole rendered tree also catches a flag or node added by mistake, which a look
    // at the subject alone would miss.
    const std::string before = tree.Render();
    qvtest::StartTrace(3);
    Recorder recorder;
    RewriteSubject(tree.node(), c.verdict);
    if (c.new_subject == nullptr) {
      EXPECT_EQ(tree.Render(), before) << "verdict " << c.verdict;
      EXPECT_TRUE(recorder.traces().empty());
      continue;
    }
    qvtest::Node attributes = tree.root().NodeAt(u"MESSAGE_ATTRIBUTES");
    EXPECT_EQ(qv::ToUtf8(attributes.StrAt(u"SUBJECT")), c.new_subject);
    // The type is checked apart from the value because IntAt also reads a bool as 1, so the value
    // alone would not show which type was stored.
    EXPECT_EQ(attributes.TypeOf(u"ParametersChanged"), QVPAR::TypeBool);
    EXPECT_EQ(attributes.IntAt(u"ParametersChanged"), 1);
    EXPECT_EQ(recorder.trace_texts(),
              std::vector<std::string>{"New subject is \"" + std::string(c.new_subject) + "\"\n"});
  }
}

// Both values exist beforehand, so adding them is refused and reported twice with code 1043. The
// refusals must not stop the rewrite: the flag starts as false and has to end as true.
TEST(RewriteSubject, ReportsTheRefusedAddsOfAnExistingSubjectAndFlag) {
  Tree tree;
  tree.root().AddNode(u"MESSAGE_ATTRIBUTES").Str(u"SUBJECT", u"Hello").Bool(u"ParametersChanged", false);
  Recorder recorder;
  RewriteSubject(tree.node(), 1);
  ASSERT_EQ(recorder.failures().size(), 2u);
  for (const auto& failure : recorder.failures()) {
    EXPECT_EQ(failure.module, "QVPAR");
    EXPECT_EQ(failure.line, 292);
    EXPECT_EQ(failure.error.code, 1043);
  }
  EXPECT_EQ(tree.root().NodeAt(u"MESSAGE_ATTRIBUTES").IntAt(u"ParametersChanged"), 1);
}

// A missing subject counts as empty, hence the "<>" at the end. Both adds succeed here, so the
// read is the only failure. The rendered text also fixes the order: the subject is added before
// the flag.
TEST(RewriteSubject, AddsAMissingSubjectAndFlag) {
  Tree tree;
  tree.root().AddNode(u"MESSAGE_ATTRIBUTES");
  Recorder recorder;
  RewriteSubject(tree.node(), 1);
  EXPECT_EQ(tree.Render(),
            "{MESSAGE_ATTRIBUTES: {SUBJECT: str \"<Message is infected>:<>\", "
            "ParametersChanged: bool 1}}");
  // The missing subject was reported by the string getter.
  ASSERT_EQ(recorder.failures().size(), 1u);
  EXPECT_EQ(recorder.failures()[0].line, 89);
}

// No check is made for an earlier prefix, so rewriting the same message twice nests the first
// result whole inside the second.
TEST(RewriteSubject, PrefixesAnAlreadyPrefixedSubjectAgain) {
  Tree tree;
  tree.root().AddNode(u"MESSAGE_ATTRIBUTES").Str(u"SUBJECT", u"<Message is infected>:<Hello>");
  RewriteSubject(tree.node(), 1);
  EXPECT_EQ(qv::ToUtf8(tree.root().NodeAt(u"MESSAGE_ATTRIBUTES").StrAt(u"SUBJECT")),
            "<Message is infected>:<<Message is infected>:<Hello>>");
}

TEST(RewriteSubject, KeepsTheOldSubjectWholeAndUnescaped) {
  // Outer blanks, the brackets of the format itself, backslashes, quotes and a character needing
  // two UTF-16 units are all candidates for trimming, escaping or splitting. The result is
  // compared as UTF-16, without a conversion in between.
  const std::u16string odd = u"  <a>:<b> \\ \"q\" caf\u00e9 \u4f60\u597d \U0001F600  ";
  Tree tree;
  tree.root().AddNode(u"MESSAGE_ATTRIBUTES").Str(u"SUBJECT", odd);
  RewriteSubject(tree.node(), 3);
  EXPECT_EQ(tree.root().NodeAt(u"MESSAGE_ATTRIBUTES").StrAt(u"SUBJECT"),
            u"<Message has been disinfected>:<" + odd + u">");
}

TEST(RewriteSubject, ReplacesAFlagOfAnyKindWithTrue) {
  for (int kind = 0; kind < 3; ++kind) {
    Tree tree;
    // This handle is taken before the rewrite and read after it, so it has to show the changes
    // made through tree.node().
    qvtest::Node attributes = tree.root().AddNode(u"MESSAGE_ATTRIBUTES");
    if (kind == 0) attributes.Bool(u"ParametersChanged", false);
    if (kind == 1) attributes.Str(u"ParametersChanged", u"no");
    if (kind == 2) attributes.AddNode(u"ParametersChanged");
    RewriteSubject(tree.node(), 2);
    EXPECT_EQ(attributes.TypeOf(u"ParametersChanged"), QVPAR::TypeBool) << kind;
    EXPECT_EQ(attributes.IntAt(u"ParametersChanged"), 1) << kind;
  }
}

// The new subject is traced before the write is tried, so its line appears even though the write
// fails. The missing node must not be created along the way.
TEST(RewriteSubject, WithoutMessageAttributesTracesTheFailureAndWritesNothing) {
  Tree tree;
  tree.root().Int(u"NumParts", 1);
  const std::string before = tree.Render();
  qvtest::StartTrace(3);
  Recorder recorder;
  RewriteSubject(tree.node(), 1);
  EXPECT_EQ(tree.Render(), before);
  // The getter's report (line 89), then the capture's own (line 110) of the failed write.
  ASSERT_EQ(recorder.failures().size(), 2u);
  EXPECT_EQ(recorder.failures()[0].line, 89);
  EXPECT_EQ(recorder.failures()[1].line, 110);
  EXPECT_EQ(recorder.failures()[1].module, "ZN_Change_Subject_Plugin");
  EXPECT_EQ(recorder.failures()[1].level, 5);
  EXPECT_EQ(recorder.failures()[1].error.code, 1044);
  const auto texts = recorder.trace_texts();
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "New subject is \"<Message is infected>:<>\"\n");
  EXPECT_EQ(texts[1], qv::ToUtf8(recorder.failures()[1].error.text) + "\n");
}

}  // namespace
