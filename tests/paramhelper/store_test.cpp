// Storing at a path (PutValue), the typed setters and insertion.
#include <map>

#include "tests/paramhelper/paramhelper_fixture.h"

namespace phtest {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::StartsWith;

// What Render() gives for the fixture's tree before a test changes it, so it must be edited
// together with the constructor below. Rows that expect a refused store compare against it to
// prove that nothing changed.
constexpr const char* kStartTree = "{A: {V: int 1}, R: [empty, empty, empty, empty]}";

class StoreTest : public ParamHelperTest {
 protected:
  // The helper member is built before this body runs, so it wraps the root while that is still
  // empty and sees what is added here through the same node.
  StoreTest() {
    tree.root().AddNode(u"A").Int(u"V", 1);
    tree.root().AddArray(u"R", 4);
    tree.root().AddArray(u"Big", 8);
  }

  // The tree without Big, which only the insertion cases use.
  std::string Render() {
    std::string text = tree.Render();
    const std::size_t big = text.find(", Big: ");
    // Cuts from the comma before Big through the first closing bracket after it. That holds only
    // while no slot of Big contains an array, so the test that puts one there renders Big on its
    // own.
    if (big != std::string::npos) text.erase(big, text.find(']', big) + 1 - big);
    return text;
  }

  // The returned holder owns the test's reference; a store under test must leave it usable and
  // must not release it.
  qv::Holder<QVPAR::ParamValue> NewInt(int32_t number) {
    qv::Holder<QVPAR::ParamValue> value;
    tree.factory()->CreateIntValue(value.Out());
    value->SetValue(number);
    return value;
  }

  ParamHelper helper{tree.node()};
};

TEST_F(StoreTest, PutValueAddsReplacesAndStoresIntoArrays) {
  struct Case {
    const char16_t* path;
    bool overwrite;
    const char* thrown;  // a prefix of ThrownBy's text
    const char* after;
    // Prefixes too, but their number must match exactly: an empty list means that nothing may be
    // reported.
    std::vector<std::string> reports;
  };
  // The last backslash splits the path: "A\N" is name N in container A, "\N" has an empty
  // container, which is the root, and "A\" stores under an empty name. A path with no backslash is
  // refused with 1041, even with overwrite set. In an array the name is read as a number: "3" is
  // the last of four slots, "abc" and "" give 0, and "4" is out of range. Overwrite makes no
  // difference to an array slot.
  const Case cases[] = {
      {u"\\N", false, "none", "{A: {V: int 1}, R: [empty, empty, empty, empty], N: int 9}", {}},
      {u"A\\N", false, "none", "{A: {V: int 1, N: int 9}, R: [empty, empty, empty, empty]}", {}},
      {u"A\\", false, "none", "{A: {V: int 1, : int 9}, R: [empty, empty, empty, empty]}", {}},
      {u"A\\V", true, "none", "{A: {V: int 9}, R: [empty, empty, empty, empty]}",
       {"5 QVPAR 292 QVPAR 1043 \"V\""}},
      {u"A\\V", false, "QVPAR 1043 \"V\"", kStartTree, {"5 QVPAR 292 QVPAR 1043 \"V\""}},
      {u"R\\3", false, "none", "{A: {V: int 1}, R: [empty, empty, empty, int 9]}", {}},
      {u"R\\3", true, "none", "{A: {V: int 1}, R: [empty, empty, empty, int 9]}", {}},
      {u"R\\abc", false, "none", "{A: {V: int 1}, R: [int 9, empty, empty, empty]}", {}},
      {u"R\\", true, "none", "{A: {V: int 1}, R: [int 9, empty, empty, empty]}", {}},
      {u"R\\4", false, "QVPAR 1046", kStartTree, {"5 QVPAR 311 QVPAR 1046"}},
      {u"N", false, "QVPAR 1041 \"N\" @282", kStartTree, {}},
      {u"", true, "QVPAR 1041 \"\" @282", kStartTree, {}},
      {u"Missing\\N", true, "QVPAR 1044 \"Missing\" @431", kStartTree, {}},
      {u"A\\B\\N", true, "QVPAR 1044 \"B\" @431", kStartTree, {}},
      {u"A\\V\\N", true, "QVPAR 1041 \"A\\V\" @483", kStartTree, {}},
  };
  for (const Case& c : cases) {
    // Each row stores into its own tree, so no row depends on the one before. It has no Big, which
    // lets Render() of the bare tree be compared with kStartTree directly.
    qvtest::Tree fresh;
    fresh.root().AddNode(u"A").Int(u"V", 1);
    fresh.root().AddArray(u"R", 4);
    ParamHelper on_fresh(fresh.node());
    qv::Holder<QVPAR::ParamValue> nine = NewInt(9);
    // Cleared last, so that the reports read below can come only from PutValue.
    recorder.Clear();

    const std::string label = qv::ToUtf8(c.path) + (c.overwrite ? " overwrite" : "");
    EXPECT_THAT(ThrownBy([&] { on_fresh.PutValue(c.path, nine.Get(), c.overwrite); }),
                StartsWith(c.thrown))
        << label;
    EXPECT_EQ(fresh.Render(), c.after) << label;
    const std::vector<std::string> reports = Reports();
    // Must stop the test on a mismatch, because the loop below uses one index for both lists.
    ASSERT_EQ(reports.size(), c.reports.size()) << label;
    for (std::size_t i = 0; i < reports.size(); ++i) {
      EXPECT_THAT(reports[i], StartsWith(c.reports[i])) << label;
    }
  }
}

TEST_F(StoreTest, PutValueLeavesTheCallersReferenceToTheCaller) {
  // Taken before the value exists. The inner scope then ends before the second count, so the
  // holder has let go and the one extra value is what the tree keeps. An unchanged count would
  // mean that the stored value went away with the holder.
  const standin::LiveCounts before = standin::GetLiveCounts();
  {
    qv::Holder<QVPAR::ParamValue> nine = NewInt(9);
    helper.PutValue(u"\\N", nine.Get(), false);
  }
  EXPECT_EQ(standin::GetLiveCounts().values, before.values + 1);  // the one in the tree
}

// An overwrite asks AddValue, then ReplaceValue; each failure is reported at its own line.
TEST_F(StoreTest, AHostFailureDuringAnOverwriteIsReportedWhereItHappens) {
  // Made outside the lambda, so that creating the value is not among the host calls made to fail.
  qv::Holder<QVPAR::ParamValue> nine = NewInt(9);
  const std::vector<FailedStep> steps =
      FailEachCall([&] { helper.PutValue(u"A\\V", nine.Get(), true); });
  // A failed lookup is thrown without a report. A fault in AddValue gives 1048, which ends the
  // store: only the 1043 of a name already present leads on to ReplaceValue. A fault there
  // therefore leaves two reports, the genuine refusal at 292 and then the fault at 297.
  const std::map<std::string, std::vector<std::string>> reports_by_operation = {
      {"ParamNode::LookupValue", {}},
      {"ParamValue::GetType", {}},
      {"ParamValue::GetValue", {}},
      {"ParamNode::AddValue", {"5 QVPAR 292 QVPAR 1048 \"ParamNode::AddValue\""}},
      {"ParamNode::ReplaceValue",
       {"5 QVPAR 292 QVPAR 1043 \"V\"", "5 QVPAR 297 QVPAR 1048 \"ParamNode::ReplaceValue\""}},
  };
  ASSERT_EQ(steps.size(), 5u);
  EXPECT_EQ(steps.back().operation, "ParamNode::ReplaceValue");
  for (const FailedStep& step : steps) {
    EXPECT_THAT(step.thrown, StartsWith("QVPAR 1048")) << step.operation;
    // The at() call throws for an operation that is not in the table, so a new host call in the
    // overwrite path fails the test instead of passing with no expectation.
    EXPECT_THAT(step.reports, ElementsAreArray(reports_by_operation.at(step.operation)))
        << step.operation;
    EXPECT_FALSE(step.leaked) << step.operation;
  }
  EXPECT_EQ(Render(), "{A: {V: int 9}, R: [empty, empty, empty, empty]}");  // the last run
}

TEST_F(StoreTest, EachSetterStoresItsKindAndContent) {
  struct Case {
    const char* stored;
    // Every row passes overwrite as false, so calling the same function a second time with the
    // same path must be refused.
    std::function<void(const std::u16string&)> set;
  };
  // The numbers are picked to show a wrong width or sign: -(2^40) - 1 is -1099511627777 and does
  // not fit 32 bits, and 0xFFFFFFFF would print as -1 if it were handled as signed.
  const Case cases[] = {
      {"str \"a b\"", [&](const std::u16string& p) { helper.SetStringValue(p, u"a b", false); }},
      {"str \"\"", [&](const std::u16string& p) { helper.SetStringValue(p, u"", false); }},
      {"bool 1", [&](const std::u16string& p) { helper.SetBoolValue(p, true, false); }},
      {"bool 0", [&](const std::u16string& p) { helper.SetBoolValue(p, false, false); }},
      {"int -5", [&](const std::u16string& p) { helper.SetIntValue(p, -5, false); }},
      {"int64 -1099511627777",
       [&](const std::u16string& p) { helper.SetInt64Value(p, -(int64_t{1} << 40) - 1, false); }},
      {"word32 4294967295",
       [&](const std::u16string& p) { helper.SetWord32Value(p, 0xFFFFFFFFu, false); }},
  };
  // Rows share one tree, so each takes the next letter as its name, a to g for the seven rows; a
  // repeated name would be refused by the first store.
  char16_t letter = u'a';
  for (const Case& c : cases) {
    const std::u16string name(1, letter++);
    const std::u16string path = u"\\" + name;
    c.set(path);
    qv::Holder<QVPAR::ParamValue> stored;
    // Read from the node itself rather than through the helper, so that a fault in the helper's
    // own reading cannot hide one in its storing.
    tree.node()->GetValue(name.c_str(), stored.Out());
    EXPECT_EQ(qvtest::RenderValue(stored.Get()), c.stored);
    stored.Reset();

    // Stored again over itself: with overwrite clear, the host's 1043 and the value stays; with
    // overwrite set, a normal return after one report of the refused add.
    recorder.Clear();
    EXPECT_THAT(ThrownBy([&] { c.set(path); }), StartsWith("QVPAR 1043")) << c.stored;
    EXPECT_THAT(Reports(), ElementsAre(StartsWith("5 QVPAR 292 QVPAR 1043"))) << c.stored;
    recorder.Clear();
    // An int goes over whatever kind the row stored, so this also shows that an overwrite may
    // change the kind: str "a b" becomes int 0.
    helper.SetIntValue(path, 0, true);
    EXPECT_EQ(tree.root().IntAt(name), 0) << c.stored;
    EXPECT_THAT(Reports(), ElementsAre(StartsWith("5 QVPAR 292 QVPAR 1043"))) << c.stored;
  }
}

// Overwrite is set, yet the path has no backslash to divide container from name. It is refused
// before any add is tried, which is why no 292 report appears.
TEST_F(StoreTest, ASetterRefusedByPathSyntaxStoresNothing) {
  recorder.Clear();
  EXPECT_EQ(ThrownBy([&] { helper.SetStringValue(u"X", u"x", true); }),
            "QVPAR 1041 \"X\" @282");
  EXPECT_EQ(Render(), kStartTree);
  EXPECT_THAT(Reports(), IsEmpty());
}

TEST_F(StoreTest, AHostFailureAtAnySetterStepReachesTheCallerAndLeaksNothing) {
  // N is absent from A and overwrite is false, so a faulted run that still stored N would make the
  // next one fail with 1043 instead of 1048.
  const std::vector<FailedStep> steps =
      FailEachCall([&] { helper.SetIntValue(u"A\\N", 1, false); });
  std::vector<std::string> operations;
  for (const FailedStep& step : steps) {
    operations.push_back(step.operation);
    EXPECT_THAT(step.thrown, StartsWith("QVPAR 1048")) << step.operation;
    // Only the store itself is reported; making the value and looking up the container throw
    // silently.
    if (step.operation == "ParamNode::AddValue") {
      EXPECT_THAT(step.reports, ElementsAre(StartsWith("5 QVPAR 292 QVPAR 1048")));
    } else {
      EXPECT_THAT(step.reports, IsEmpty()) << step.operation;
    }
    EXPECT_FALSE(step.leaked) << step.operation;
  }
  // Fixes the order of work: the value is made and filled before the path is looked up. Looking up
  // the single segment A costs three calls: find it, check its type, fetch the node.
  EXPECT_THAT(operations, ElementsAre("ValuesFactory::CreateIntValue", "ParamValue::SetValue",
                                      "ParamNode::LookupValue", "ParamValue::GetType",
                                      "ParamValue::GetValue", "ParamNode::AddValue"));
}

TEST_F(StoreTest, AddNodeValueInsertsAnEmptyNodeThatSettersThenFill) {
  // An empty container path means the root. Insertion takes container and name apart, while the
  // setters take both in one path, as in the next call.
  helper.AddNodeValue(u"", u"N");
  helper.SetIntValue(u"N\\V", 2, false);
  helper.AddNodeValue(u"N", u"Inner");
  helper.AddArrayValue(u"N\\Inner", u"List", 3);
  EXPECT_EQ(qvtest::RenderNode(tree.root().NodeAt(u"N").get()),
            "{V: int 2, Inner: {List: [empty, empty, empty]}}");
  EXPECT_TRUE(recorder.failures().empty());
}

// The index is the leading number of the name: "2" gives slot 2, "letters" gives 0, and " 7x"
// gives 7, with the space skipped and the x ending the number. "-1" is passed on as -1, and the
// host refuses it.
TEST_F(StoreTest, InsertionIntoAnArrayReadsTheNameAsAnIndex) {
  helper.AddNodeValue(u"Big", u"2");
  helper.AddNodeValue(u"Big", u"letters");
  helper.AddArrayValue(u"Big", u" 7x", 1);
  EXPECT_EQ(qvtest::RenderValue(tree.root().ArrayAt(u"Big").get()),
            "[{}, empty, {}, empty, empty, empty, empty, [empty]]");
  EXPECT_THAT(ThrownBy([&] { helper.AddNodeValue(u"Big", u"-1"); }), StartsWith("QVPAR 1046"));
  ASSERT_EQ(recorder.failures().size(), 1u);
  EXPECT_THAT(qv::ToUtf8(recorder.failures()[0].error.arg), testing::HasSubstr("SetAt: index -1"));
}

TEST_F(StoreTest, InsertionReportsEveryFailureOfItsLookupAndStoreAndThrowsIt) {
  struct Case {
    const char* label;
    std::function<void()> insert;
    const char* thrown;
    const char* report;
  };
  // Unlike PutValue, insertion reports a failed lookup as well as a failed store, at 224 for nodes
  // and 249 for arrays. It has no overwrite choice, so a name already present is always an error.
  const Case cases[] = {
      {"present name", [&] { helper.AddNodeValue(u"A", u"V"); }, "QVPAR 1043 \"V\"",
       "5 QVPAR 224 QVPAR 1043 \"V\""},
      {"not a container", [&] { helper.AddNodeValue(u"A\\V", u"X"); },
       "QVPAR 1041 \"A\\V\" @483", "5 QVPAR 224 QVPAR 1041 \"A\\V\""},
      {"missing container", [&] { helper.AddArrayValue(u"Missing", u"X", 1); },
       "QVPAR 1044 \"Missing\" @431", "5 QVPAR 249 QVPAR 1044 \"Missing\""},
  };
  for (const Case& c : cases) {
    recorder.Clear();
    EXPECT_THAT(ThrownBy(c.insert), StartsWith(c.thrown)) << c.label;
    EXPECT_THAT(Reports(), ElementsAre(c.report)) << c.label;
  }
  EXPECT_EQ(Render(), kStartTree);
}

TEST_F(StoreTest, AddArrayValueSizesTheArrayBeforeStoringIt) {
  // The empty container needs no lookup calls. Sizing comes before storing, so a refused size
  // cannot leave a half-made array in the tree.
  EXPECT_THAT(HostCalls([&] { helper.AddArrayValue(u"", u"L", 3); }),
              ElementsAre("ValuesFactory::CreateArrayValue", "ParamArray::SetSize",
                          "ParamNode::AddValue"));
  // A refused size leaves before the capture: thrown, unreported, nothing stored.
  recorder.Clear();
  EXPECT_THAT(ThrownBy([&] { helper.AddArrayValue(u"", u"M", -1); }), StartsWith("QVPAR 1049"));
  EXPECT_THAT(Reports(), IsEmpty());
  EXPECT_FALSE(tree.root().Has(u"M"));
}

TEST_F(StoreTest, AHostFailureAtAnyInsertionStepIsReportedAfterTheValueIsMade) {
  struct Case {
    const char* label;
    std::function<void()> insert;
    std::vector<std::string> unreported;  // the operations before the capture
    const char* report;
  };
  const Case cases[] = {
      {"node", [&] { helper.AddNodeValue(u"A", u"N1"); }, {"ValuesFactory::CreateNodeValue"},
       "5 QVPAR 224 QVPAR 1048"},
      {"array", [&] { helper.AddArrayValue(u"A", u"N2", 2); },
       {"ValuesFactory::CreateArrayValue", "ParamArray::SetSize"}, "5 QVPAR 249 QVPAR 1048"},
  };
  for (const Case& c : cases) {
    const std::vector<FailedStep> steps = FailEachCall(c.insert);
    // Three lookup calls for A and one AddValue follow the making of the value: 1 + 4 = 5 steps
    // for a node, 2 + 4 = 6 for an array, which also needs SetSize.
    ASSERT_EQ(steps.size(), c.unreported.size() + 4) << c.label;  // the lookup of A, AddValue
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const FailedStep& step = steps[i];
      EXPECT_THAT(step.thrown, StartsWith("QVPAR 1048")) << c.label << " " << step.operation;
      // The steps come in call order, so the index alone tells whether a fault struck before or
      // after reporting begins.
      if (i < c.unreported.size()) {
        EXPECT_EQ(step.operation, c.unreported[i]) << c.label;
        EXPECT_THAT(step.reports, IsEmpty()) << c.label << " " << step.operation;
      } else {
        EXPECT_THAT(step.reports, ElementsAre(StartsWith(c.report)))
            << c.label << " " << step.operation;
      }
      EXPECT_FALSE(step.leaked) << c.label << " " << step.operation;
    }
    EXPECT_EQ(steps.back().operation, "ParamNode::AddValue") << c.label;
  }
  // Only the last run of each, with no fault, stored anything.
  EXPECT_EQ(qvtest::RenderNode(tree.root().NodeAt(u"A").get()),
            "{V: int 1, N1: {}, N2: [empty, empty]}");
}

}  // namespace
}  // namespace phtest
