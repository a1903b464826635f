// The helper object and path lookup: FindValue, FindContainer, WalkPath.
#include <memory>

#include "tests/paramhelper/paramhelper_fixture.h"

namespace phtest {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

// One tree with nodes, arrays and plain values at several depths, so that a path can end at, or
// pass through, each of them. FindValue throws its errors, and Find turns both outcomes into text
// that a table can compare.
class LookupTest : public ParamHelperTest {
 protected:
  // V exists at two levels with different numbers, 10 in A and 20 in A\B, so a result tells which
  // node was reached. The elements of R are 100 plus their index for the same reason.
  LookupTest() {
    qvtest::Node root = tree.root();
    root.Int(u"NumParts", 3);
    qvtest::Node a = root.AddNode(u"A");
    a.Int(u"V", 10).Int(u"", 11);
    a.AddNode(u"B").Int(u"V", 20);
    root.Str(u"S", u"text");
    root.AddArray(u"R", 4).Int(0, 100).Int(1, 101).Int(2, 102).Int(3, 103);
    // An array of a node, an integer and an array, for container paths through arrays.
    qvtest::Array list = root.AddArray(u"L", 3);
    list.AddNode(0).Int(u"X", 7);
    list.Int(1, 5);
    list.AddArray(2, 1).Int(0, 8);
  }

  // What FindValue gives for `path`: the value rendered, or the Brief of the error thrown.
  std::string Find(const std::u16string& path) {
    // The value is rendered inside the lambda because its holder goes out of scope there. A
    // rendering such as "int 10" cannot be mistaken for an error's text, so one string is enough
    // for both outcomes.
    std::string found;
    const std::string thrown = ThrownBy([&] {
      qv::Holder<QVPAR::ParamValue> value;
      helper.FindValue(path, value);
      found = qvtest::RenderValue(value.Get());
    });
    return thrown == "none" ? found : thrown;
  }

  ParamHelper helper{tree.node()};
};

TEST_F(LookupTest, ValuePathsResolveOrFailWithTheirErrors) {
  struct Case {
    const char16_t* path;
    const char* expected;
  };
  // The number after @ tells apart errors that share a code. The last separator splits off the
  // value's name and the rest is walked: \NumParts leaves an empty rest, which is the root, while
  // \A\V leaves \A, whose first segment is empty and is not found. S\X reaches the string S but
  // cannot use it as a container, hence 1041 with "S". A\V\T\U\X fails one step past the integer
  // V, and the error names what was still to be walked, T\U, without the final X.
  const Case cases[] = {
      {u"\\NumParts", "int 3"},
      {u"NumParts", "QVPAR 1041 \"NumParts\" @330"},
      {u"", "QVPAR 1041 \"\" @330"},
      {u"A\\V", "int 10"},
      {u"A\\B\\V", "int 20"},
      {u"A\\\\V", "int 10"},  // the empty rest after A ends the walk at A
      {u"A\\", "int 11"},     // the empty name
      {u"\\A\\V", "QVPAR 1044 \"\" @431"},
      {u"S\\X", "QVPAR 1041 \"S\" @483"},
      {u"S\\T\\X", "QVPAR 1044 \"T\" @448"},
      {u"A\\V\\T\\U\\X", "QVPAR 1044 \"T\\U\" @448"},
      {u"Missing\\X", "QVPAR 1044 \"Missing\" @431"},
      {u"A\\Missing\\B\\X", "QVPAR 1044 \"Missing\" @431"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.path), c.expected) << qv::ToUtf8(c.path);
  }
  // FindValue leaves reporting to its callers: it throws, and the recorder stays empty.
  EXPECT_TRUE(recorder.failures().empty());
}

TEST_F(LookupTest, HostFailuresOfTheLastStepPassThroughUnchanged) {
  // A missing last name is refused by the host with 1045, unlike a missing name earlier in the
  // path, which the walk itself refuses with 1044.
  EXPECT_THAT(Find(u"\\Absent"), StartsWith("QVPAR 1045 \"Absent\""));
  EXPECT_THAT(Find(u"A\\B\\Absent"), StartsWith("QVPAR 1045 \"Absent\""));
  // R has four elements, so index 4 is the first one past the end.
  EXPECT_THAT(Find(u"R\\4"), StartsWith("QVPAR 1046"));
  EXPECT_TRUE(recorder.failures().empty());
}

TEST_F(LookupTest, ArrayNamesAreReadAsLeadingDecimalNumbers) {
  struct Case {
    const char16_t* path;
    const char* expected;
  };
  // Reading stops at the first character that does not belong to a number, and no digits at all
  // count as 0: "3rd" gives 3, " +1" gives 1, and both "x" and the empty name give element 0.
  const Case cases[] = {
      {u"R\\2", "int 102"},  {u"R\\x", "int 100"},   {u"R\\3rd", "int 103"},
      {u"R\\ +1", "int 101"}, {u"R\\", "int 100"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.path), c.expected) << qv::ToUtf8(c.path);
  }
  // -1 is asked of the array as it stands.
  EXPECT_THAT(Find(u"R\\-1"), testing::HasSubstr("GetAt: index -1 outside"));
}

// A segment after an array's name is an index into it; the array is never looked into by name.
TEST_F(LookupTest, ContainerPathsGoThroughArraysByIndex) {
  struct Case {
    const char16_t* path;
    const char* expected;
  };
  // "zero" has no digits and so also means element 0. Element 1 is an integer: ending the
  // container path there gives 1041 with the path up to it, while going one segment further gives
  // 1044 with that segment.
  const Case cases[] = {
      {u"L\\0\\X", "int 7"},
      {u"L\\zero\\X", "int 7"},
      {u"L\\2\\0", "int 8"},
      {u"L\\1\\X", "QVPAR 1041 \"L\\1\" @483"},
      {u"L\\1\\Y\\X", "QVPAR 1044 \"Y\" @448"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Find(c.path), c.expected) << qv::ToUtf8(c.path);
  }
  EXPECT_THAT(Find(u"L\\5\\X"), StartsWith("QVPAR 1046"));

  QVPAR::ParamNode* node = nullptr;
  QVPAR::ParamArray* array = nullptr;
  // The result is false for an array and true for a node, and just the matching pointer is set.
  EXPECT_FALSE(helper.FindContainer(u"L\\2", &node, &array));
  EXPECT_EQ(node, nullptr);
  ASSERT_NE(array, nullptr);
  // A size of 1 identifies the inner array; L itself has three elements.
  EXPECT_EQ(array->GetSize(), 1);
  EXPECT_EQ(helper.WalkPath(u"L\\1")->GetType(), QVPAR::TypeInt);
}

TEST_F(LookupTest, FindContainerGivesNodesAndArraysBorrowed) {
  // Both pointers start as non-null junk, so the checks below show that each output is written,
  // including the one that does not apply.
  QVPAR::ParamNode* node = reinterpret_cast<QVPAR::ParamNode*>(1);
  QVPAR::ParamArray* array = reinterpret_cast<QVPAR::ParamArray*>(1);

  standin::ResetCallCount();
  EXPECT_TRUE(helper.FindContainer(u"", &node, &array));
  EXPECT_EQ(node, tree.node());
  EXPECT_EQ(array, nullptr);
  // An empty path gives the root the helper already has, without asking the host for anything.
  EXPECT_EQ(standin::GetCallCount(), 0u);

  EXPECT_TRUE(helper.FindContainer(u"A\\B", &node, &array));
  EXPECT_EQ(node, tree.root().NodeAt(u"A").NodeAt(u"B").get());
  EXPECT_EQ(array, nullptr);

  EXPECT_FALSE(helper.FindContainer(u"R", &node, &array));
  EXPECT_EQ(node, nullptr);
  // The array is converted to its value base first, so that the two pointers are of the same type
  // and can be compared for identity.
  EXPECT_EQ(static_cast<QVPAR::ParamValue*>(array), helper.WalkPath(u"R"));

  EXPECT_EQ(ThrownBy([&] { helper.FindContainer(u"A\\V", &node, &array); }),
            "QVPAR 1041 \"A\\V\" @483");
  EXPECT_EQ(node, nullptr);
  // The preceding call left a real array here. A failing call must clear it, or a caller that
  // catches the error would still hold the old result.
  EXPECT_EQ(array, nullptr);
}

TEST_F(LookupTest, WalkPathGivesTheLastSegmentsValue) {
  // The empty path names no segment and so has no value to give; the result is null and not an
  // error.
  EXPECT_EQ(helper.WalkPath(u""), nullptr);
  EXPECT_EQ(qvtest::RenderValue(helper.WalkPath(u"A\\B\\V")), "int 20");
  EXPECT_EQ(qvtest::RenderValue(helper.WalkPath(u"S")), "str \"text\"");
  EXPECT_EQ(ThrownBy([&] { helper.WalkPath(u"S\\T"); }), "QVPAR 1044 \"T\" @448");
}

// Each descent into a node makes a temporary helper, with a factory of its own, and a walk of
// k segments asks k lookups.
TEST_F(LookupTest, WalkPathDescendsThroughATemporaryHelperPerNode) {
  // Three segments take three lookups. The two descents, into A and B, each add a type check, a
  // node read and a factory, which makes nine calls; the last segment is looked up but not opened.
  EXPECT_THAT(HostCalls([&] { helper.WalkPath(u"A\\B\\V"); }),
              ElementsAre("ParamNode::LookupValue", "ParamValue::GetType", "ParamValue::GetValue",
                          "QVPAR_CreateValuesFactory", "ParamNode::LookupValue",
                          "ParamValue::GetType", "ParamValue::GetValue",
                          "QVPAR_CreateValuesFactory", "ParamNode::LookupValue"));
}

TEST_F(LookupTest, AHostFailureAtAnyStepPassesOutAndLeaksNothing) {
  // Kept to show afterwards that neither the failed lookups nor the final good one changed the
  // tree.
  const std::string before = tree.Render();
  const std::vector<FailedStep> steps = FailEachCall([&] {
    // The holder lives inside the action so that its reference is gone before live objects are
    // counted; outside, it would look like a leak.
    qv::Holder<QVPAR::ParamValue> value;
    helper.FindValue(u"A\\B\\V", value);
  });
  // The walk of A\B (five calls), GetType and GetValue of B, GetValue of V.
  ASSERT_EQ(steps.size(), 8u);
  for (const FailedStep& step : steps) {
    EXPECT_THAT(step.thrown, StartsWith("QVPAR 1048")) << step.operation;
    // The error reaches the caller as thrown, so nothing is reported as well.
    EXPECT_TRUE(step.reports.empty()) << step.operation;
    EXPECT_FALSE(step.leaked) << step.operation;
  }
  EXPECT_EQ(tree.Render(), before);
}

// Walks through array elements, stored and never stored. A host may hand out a never-stored
// element as a new value that the array does not keep (the stand-in does in strict mode): each
// operation must keep its own reference to what it walks through, which the address sanitizer
// checks. The results are the same in both modes.
TEST_F(ParamHelperTest, WalksThroughArrayElementsKeepWhatTheyPassThrough) {
  // Of the six elements only 0 and 1 are filled. Elements 2 to 5 are left unset, and the cases
  // below walk to them.
  qvtest::Array r = tree.root().AddArray(u"R", 6);
  r.AddNode(0).Int(u"X", 3);
  r.AddArray(1, 2).Int(0, 8);
  ParamHelper helper(tree.node());
  std::vector<std::string> visited;
  // The callback captures nothing, so the address of the result vector travels through the context
  // argument and is cast back inside.
  const auto enumerate = [&](const char16_t* path) {
    helper.EnumValues(path, 15, reinterpret_cast<intptr_t>(&visited),
                      [](intptr_t context, const std::u16string& name, QVPAR::ParamValue* value) {
                        reinterpret_cast<std::vector<std::string>*>(context)->push_back(
                            qv::ToUtf8(name) + "=" + qvtest::RenderValue(value));
                      });
  };
  struct Case {
    const char* label;
    std::function<void()> call;
    const char* thrown;
  };
  // The order matters: the first case adds Y to the node in element 0, and the enumeration and the
  // checks after the loop expect to find it. An unset element is neither node nor array, so the
  // paths that need it as a container fail with 1041, or with 1044 when they go a segment deeper.
  // The getter reports that failure and returns its default instead of throwing.
  const Case cases[] = {
      {"set through a stored node", [&] { helper.SetIntValue(u"R\\0\\Y", 4, false); }, "none"},
      {"size of a stored array", [&] { EXPECT_EQ(helper.GetArraySize(u"R\\1"), 2); }, "none"},
      {"enumerate a stored node", [&] { enumerate(u"R\\0"); }, "none"},
      {"getter", [&] { EXPECT_EQ(helper.GetIntValue(u"R\\5\\X", -3), -3); }, "none"},
      {"set", [&] { helper.SetIntValue(u"R\\5\\X", 1, false); }, "QVPAR 1041 \"R\\5\" @483"},
      {"set deeper", [&] { helper.SetIntValue(u"R\\5\\X\\Y", 1, true); },
       "QVPAR 1044 \"X\" @448"},
      {"size", [&] { helper.GetArraySize(u"R\\5"); }, "QVPAR 1041 \"R\\5\" @483"},
      {"enumerate", [&] { enumerate(u"R\\5"); }, "QVPAR 1041 \"R\\5\" @483"},
      {"add a node", [&] { helper.AddNodeValue(u"R\\4", u"N"); }, "QVPAR 1041 \"R\\4\" @483"},
      {"find a container",
       [&] {
         QVPAR::ParamNode* node = nullptr;
         QVPAR::ParamArray* array = nullptr;
         helper.FindContainer(u"R\\3", &node, &array);
       },
       "QVPAR 1041 \"R\\3\" @483"},
      {"walk, held",
       [&] {
         qv::Holder<QVPAR::ParamValue> value;
         // The overload that fills a holder is used because the element may be a value the array
         // does not keep; the holder's reference has it still alive when it is rendered.
         helper.WalkPath(u"R\\2", value);
         EXPECT_EQ(qvtest::RenderValue(value.Get()), "empty");
       },
       "none"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownBy(c.call), c.thrown) << c.label;
  }
  EXPECT_EQ(helper.GetIntValue(u"R\\0\\Y", 0), 4);
  // One enumeration succeeded and delivered both entries; the one on element 5 threw before any
  // callback.
  EXPECT_THAT(visited, ElementsAre("X=int 3", "Y=int 4"));
  // Of the failing calls, just the getter and AddNodeValue report. AddNodeValue throws its error
  // as well, while the setters, the size query, the enumeration and FindContainer throw without a
  // report.
  EXPECT_THAT(Reports(), ElementsAre("5 QVPAR 88 QVPAR 1041 \"R\\5\"",
                                     "5 QVPAR 224 QVPAR 1041 \"R\\4\""));
}

TEST_F(ParamHelperTest, MakingAndDestroyingAHelperCountsOnlyItsOwnFactory) {
  // Counts are compared with this starting point because the fixture's tree already has live
  // objects of its own.
  const standin::LiveCounts before = standin::GetLiveCounts();
  {
    auto helper = std::make_unique<ParamHelper>(tree.node());
    EXPECT_EQ(helper->GetNode(), tree.node());
    standin::LiveCounts during = standin::GetLiveCounts();
    // The helper adds one factory and no values; leaving the inner scope destroys it and must
    // bring the counts back.
    EXPECT_EQ(during.factories, before.factories + 1);
    EXPECT_EQ(during.values, before.values);
  }
  EXPECT_TRUE(standin::GetLiveCounts() == before);
}

TEST_F(ParamHelperTest, AFailedFactoryLeavesNoHelperAndNothingLive) {
  // Armed after the tree is built, so the first counted call is the factory creation in the
  // helper's constructor. The error leaves the constructor, and no helper comes into being.
  standin::ArmFault(1, standin::FaultMode::kOnce, standin::FaultKind::kHostError);
  EXPECT_THAT(ThrownBy([&] { ParamHelper helper(tree.node()); }),
              StartsWith("QVPAR 1048 \"QVPAR_CreateValuesFactory\""));
}

TEST_F(ParamHelperTest, SetNodeMovesTheRootAndKeepsTheFactory) {
  tree.root().Int(u"N", 1);
  qvtest::Tree other;
  // The same name with another number: reading 2 afterwards shows that the lookup goes to the new
  // root.
  other.root().Int(u"N", 2);

  ParamHelper helper(tree.node());
  // Taken after the helper exists, so its own factory is included and an equal count later means
  // that the move neither added nor dropped one.
  const int64_t factories = standin::GetLiveCounts().factories;
  helper.SetNode(other.node());
  EXPECT_EQ(helper.GetNode(), other.node());
  EXPECT_EQ(helper.GetIntValue(u"\\N", 0), 2);
  EXPECT_EQ(standin::GetLiveCounts().factories, factories);
}

TEST_F(ParamHelperTest, TwoHelpersOnOneTreeSeeEachOthersWrites) {
  ParamHelper writer(tree.node());
  // Built before the write, so the 4 it reads must come from the shared tree and not from a copy
  // made at construction.
  ParamHelper reader(tree.node());
  writer.SetIntValue(u"\\N", 4, false);
  EXPECT_EQ(reader.GetIntValue(u"\\N", 0), 4);
}

// A helper with no node refuses every path operation with a 1044 naming the path it was given.
TEST_F(ParamHelperTest, AHelperWithoutANodeRefusesEveryPathOperation) {
  const standin::LiveCounts before = standin::GetLiveCounts();
  ParamHelper helper;
  EXPECT_EQ(helper.GetNode(), nullptr);
  // A helper without a node still creates its factory.
  EXPECT_EQ(standin::GetLiveCounts().factories, before.factories + 1);

  QVPAR::ParamNode* node = nullptr;
  QVPAR::ParamArray* array = nullptr;
  qv::Holder<QVPAR::ParamValue> value;
  struct Case {
    const char* operation;
    std::function<void()> call;
    const char* expected;
  };
  // The error names the full path as given, A\V and not just the container A. FindValue looks for
  // the separator before it looks at the node, so a bare V is still the 1041. The null value and
  // the null callback are not put to use, because the missing node is found first.
  const Case cases[] = {
      {"FindValue", [&] { helper.FindValue(u"A\\V", value); }, "QVPAR 1044 \"A\\V\" @420"},
      {"FindValue syntax", [&] { helper.FindValue(u"V", value); }, "QVPAR 1041 \"V\" @330"},
      {"FindContainer", [&] { helper.FindContainer(u"", &node, &array); },
       "QVPAR 1044 \"\" @420"},
      {"WalkPath", [&] { helper.WalkPath(u"A"); }, "QVPAR 1044 \"A\" @420"},
      {"PutValue", [&] { helper.PutValue(u"\\V", nullptr, true); },
       "QVPAR 1044 \"\\V\" @420"},
      {"SetIntValue", [&] { helper.SetIntValue(u"\\V", 1, true); }, "QVPAR 1044 \"\\V\" @420"},
      {"AddNodeValue", [&] { helper.AddNodeValue(u"", u"N"); }, "QVPAR 1044 \"\" @420"},
      {"EnumValues", [&] { helper.EnumValues(u"A", 15, 0, nullptr); },
       "QVPAR 1044 \"A\" @420"},
      {"GetArraySize", [&] { helper.GetArraySize(u"R"); }, "QVPAR 1044 \"R\" @420"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ThrownBy(c.call), c.expected) << c.operation;
  }
  // The empty path returns null before the node is needed, so this call does not throw even here.
  EXPECT_EQ(helper.WalkPath(u""), nullptr);
  EXPECT_EQ(helper.GetIntValue(u"\\V", 7), 7);
  // The first report belongs to AddNodeValue in the table, the second to the getter just above,
  // which swallows the error and returns 7. The other operations only threw.
  EXPECT_THAT(Reports(), ElementsAre("5 QVPAR 224 QVPAR 1044 \"\"",
                                     "5 QVPAR 88 QVPAR 1044 \"\\V\""));
}

}  // namespace
}  // namespace phtest
