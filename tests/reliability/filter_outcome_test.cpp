// The check that the fault sweep and the filter fuzzer apply to every run: what the filter may
// change in a tree, and what it may not.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "paramhelper/paramhelper.h"
#include "qvhost/filter_outcome.h"
#include "tests/filter/message_tree.h"

namespace {

using qvtest::Tree;

// Feeds CheckFilterOutcome pairs of snapshots taken around a known change and compares the problem
// text it returns, where an empty text means the outcome passes. Each table row describes the
// starting tree, the change made through ParamHelper and the filter's result code. The loop builds
// a fresh tree per row, so no change carries over to the next. A separate test covers a SUBJECT
// that is a node instead of a string.
struct OutcomeCase {
  const char* name;
  // Changes the tree between the two snapshots, as a filter run might.
  std::function<void(Tree&, ParamHelper&)> change;
  int32_t result;
  std::string problem;  // the start of the expected problem; empty for an outcome that passes
  // When false, the tree is built without a SUBJECT, so a rewrite must have empty last brackets:
  // <Message is infected>:<>.
  bool has_subject = true;
  bool has_attributes = true;
};

void Subject(ParamHelper& helper, const std::u16string& text) {
  helper.SetStringValue(u"MESSAGE_ATTRIBUTES\\SUBJECT", text, true);
}
void Changed(ParamHelper& helper, bool value) {
  helper.SetBoolValue(u"MESSAGE_ATTRIBUTES\\ParametersChanged", value, true);
}

TEST(FilterOutcome, AllowsOnlyTheSubjectRewriteAndItsFlag) {
  const std::vector<OutcomeCase> cases = {
      {"unchanged", [](Tree&, ParamHelper&) {}, 100, ""},
      {"unchanged after a failure", [](Tree&, ParamHelper&) {}, 99, ""},
      {"another result", [](Tree&, ParamHelper&) {}, 0, "result 0"},
      {"rewritten with the old subject",
       [](Tree&, ParamHelper& h) {
         Subject(h, u"<Message is infected>:<Hello>");
         Changed(h, true);
       },
       100, ""},
      {"rewritten after a failed read",
       [](Tree&, ParamHelper& h) {
         // Empty brackets pass although the tree does hold a subject: the row stands for a run
         // that could not read it and returned 99.
         Subject(h, u"<Message has a suspicious part>:<>");
         Changed(h, true);
       },
       99, ""},
      {"rewritten, flag write failed",
       [](Tree&, ParamHelper& h) { Subject(h, u"<Message has been disinfected>:<Hello>"); }, 100,
       ""},
      {"subject added where there was none",
       [](Tree&, ParamHelper& h) {
         Subject(h, u"<Message is infected>:<>");
         Changed(h, true);
       },
       100, "", false},
      {"another old subject",
       [](Tree&, ParamHelper& h) { Subject(h, u"<Message is infected>:<Bye>"); }, 100,
       "SUBJECT became \"<Message is infected>:<Bye>\""},
      {"unknown verdict text",
       [](Tree&, ParamHelper& h) { Subject(h, u"<Message is clean>:<Hello>"); }, 100,
       "SUBJECT became"},
      {"old subject where none was",
       [](Tree&, ParamHelper& h) { Subject(h, u"<Message is infected>:<Hello>"); }, 100,
       "SUBJECT became", false},
      {"flag without a subject",
       [](Tree&, ParamHelper& h) { Changed(h, true); }, 100,
       "ParametersChanged became true without SUBJECT being written"},
      {"flag false",
       [](Tree&, ParamHelper& h) {
         // The subject is a valid rewrite, which leaves the flag's value as the only thing to
         // object to.
         Subject(h, u"<Message is infected>:<Hello>");
         Changed(h, false);
       },
       100, "ParametersChanged became something other than true"},
      {"another value changed",
       [](Tree&, ParamHelper& h) { h.SetIntValue(u"\\NumParts", 7, true); }, 100,
       "the tree changed at \\NumParts"},
      {"a status changed",
       [](Tree&, ParamHelper& h) {
         // The tree is built from {{1}}, so writing 0 really alters the status.
         h.SetIntValue(u"PART_ATTRIBUTE1\\AV_FILTER\\OBJECT1\\ObjectStatus", 0, true);
       },
       100, "the tree changed at \\PART_ATTRIBUTE1\\AV_FILTER\\OBJECT1\\ObjectStatus"},
      {"a value added",
       [](Tree&, ParamHelper& h) { h.SetIntValue(u"MESSAGE_ATTRIBUTES\\Other", 1, false); }, 100,
       "the tree changed at \\MESSAGE_ATTRIBUTES\\Other"},
      {"attributes made where there were none",
       [](Tree&, ParamHelper& h) { h.AddNodeValue(u"", u"MESSAGE_ATTRIBUTES"); }, 100,
       "the tree changed at \\MESSAGE_ATTRIBUTES", true, false},
  };
  for (const OutcomeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Tree tree;
    qvtest::Message message = qvtest::MessageOf({{1}});
    // Both switches must act on the message before BuildMessage turns it into a tree.
    if (!c.has_subject) message.subject.reset();
    message.has_attributes = c.has_attributes;
    BuildMessage(tree, message);
    ParamHelper helper(tree.node());
    // Taken after the build and before the change; any earlier, the built values themselves would
    // count as changes.
    const qvhost::TreeSnapshot before = qvhost::TakeSnapshot(tree.node());
    c.change(tree, helper);
    const std::string problem =
        qvhost::CheckFilterOutcome(before, qvhost::TakeSnapshot(tree.node()), c.result);
    // Passing rows need an exact comparison: the prefix check below would cut any problem to an
    // empty string and accept it.
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      // Only the start is compared, so "SUBJECT became" also matches a message that goes on to
      // quote the new text.
      EXPECT_EQ(problem.substr(0, c.problem.size()), c.problem) << problem;
    }
  }
}

// The old SUBJECT is a node with a child, so the rewrite also makes Inner disappear; that loss
// must count as part of the subject's replacement, and the old subject as empty.
TEST(FilterOutcome, ASubjectOfAnotherKindMayBeReplacedWhole) {
  Tree tree;
  qvtest::Message message = qvtest::MessageOf({{1}});
  // Keeps BuildMessage from writing a string SUBJECT, leaving the name free for the node added
  // below.
  message.subject.reset();
  BuildMessage(tree, message);
  tree.root().NodeAt(u"MESSAGE_ATTRIBUTES").AddNode(u"SUBJECT").Int(u"Inner", 1);
  const qvhost::TreeSnapshot before = qvhost::TakeSnapshot(tree.node());
  ParamHelper helper(tree.node());
  Subject(helper, u"<Message is infected>:<>");
  Changed(helper, true);
  EXPECT_EQ(qvhost::CheckFilterOutcome(before, qvhost::TakeSnapshot(tree.node()), 100), "");
}

}  // namespace
