// Enumeration by type mask and the array size.
#include <algorithm>
#include <stdexcept>

#include "tests/paramhelper/paramhelper_fixture.h"

namespace phtest {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using testing::StartsWith;

// What a visit saw, reached through the callback's context.
struct Visit {
  intptr_t context = 0;          // the context the enumeration was given
  bool context_intact = true;    // every callback received it unchanged
  std::vector<std::string> seen;  // "name=value" per callback
  std::function<void(QVPAR::ParamValue*)> during;  // run in each callback, after recording
};

// The callback handed to EnumValues. The context is the address of the caller's Visit, which must
// therefore outlive the enumeration.
void Record(intptr_t context, const std::u16string& name, QVPAR::ParamValue* value) {
  Visit* visit = reinterpret_cast<Visit*>(context);
  if (context != visit->context) visit->context_intact = false;
  visit->seen.push_back(qv::ToUtf8(name) + "=" + qvtest::RenderValue(value));
  // Runs after the value is recorded, so a callback that throws or changes the tree has already
  // left its entry in seen.
  if (visit->during) visit->during(value);
}

class EnumerateTest : public ParamHelperTest {
 protected:
  // Puts ten names in the root, in an order the expected lists follow. L, W and the arrays are
  // kinds that no mask used in these tests selects, not even -1. The helper member is constructed
  // before this body runs, so it has to see values added to the node afterwards.
  EnumerateTest() {
    qvtest::Node root = tree.root();
    root.Str(u"S", u"s").Int64(u"L", 5);
    root.AddNode(u"N").Int(u"Inner", 1);
    root.Int(u"I", 1).Bool(u"B", true).Word32(u"W", 3);
    qvtest::Array mixed = root.AddArray(u"M", 3);
    mixed.Int(0, 1);
    mixed.AddArray(1, 0);
    mixed.Bool(2, false);
    root.AddNode(u"Empty");
    root.AddArray(u"None", 0);
    root.AddArray(u"Five", 5);
  }

  // Uses a new Visit for each call, so results never mix between masks or between repeated runs.
  std::vector<std::string> Enum(const std::u16string& container, int32_t mask) {
    Visit visit;
    visit.context = reinterpret_cast<intptr_t>(&visit);
    helper.EnumValues(container, mask, visit.context, Record);
    EXPECT_TRUE(visit.context_intact);
    return visit.seen;
  }

  ParamHelper helper{tree.node()};
};

TEST_F(EnumerateTest, TheMaskSelectsKindsInTheContainersOrder) {
  struct Case {
    const char16_t* container;
    int32_t mask;
    std::vector<std::string> seen;
  };
  // Array elements have no name, so they are recorded as "=int 1". In M the element at index 1 is
  // itself an array and is passed over. A node is reported as one value, and its contents appear
  // only in the rendered text.
  const Case cases[] = {
      {u"", 0, {}},
      {u"", MaskNode, {"N={Inner: int 1}", "Empty={}"}},
      {u"", MaskInt, {"I=int 1"}},
      {u"", MaskString, {"S=str \"s\""}},
      {u"", MaskBool, {"B=bool 1"}},
      {u"", 15, {"S=str \"s\"", "N={Inner: int 1}", "I=int 1", "B=bool 1", "Empty={}"}},
      {u"", -1, {"S=str \"s\"", "N={Inner: int 1}", "I=int 1", "B=bool 1", "Empty={}"}},
      {u"", 16 | 32 | 1024, {}},
      {u"N", 15, {"Inner=int 1"}},  // flat: N is not entered from the root
      {u"M", MaskInt | MaskBool, {"=int 1", "=bool 0"}},
      {u"M", 15, {"=int 1", "=bool 0"}},
      {u"Empty", 15, {}},
      {u"None", 15, {}},
      {u"Five", 15, {}},  // elements never stored read as empty values
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Enum(c.container, c.mask), ElementsAreArray(c.seen))
        << qv::ToUtf8(c.container) << " mask " << c.mask;
  }
}

TEST_F(EnumerateTest, EveryValueIsFetchedAndTypedWhateverTheMask) {
  // Even mask 0, which reports nothing, costs 1 + 2 * 10 = 21 host calls.
  const std::vector<std::string> calls = HostCalls([&] { helper.EnumValues(u"", 0, 0, Record); });
  ASSERT_EQ(calls.size(), 21u);  // GetNames, then LookupValue and GetType for each of ten names
  EXPECT_EQ(calls[0], "ParamNode::GetNames");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "ParamValue::GetType"), 10);

  // The container is checked although the mask selects nothing: a missing name gives 1044, and a
  // value that is no container gives 1041.
  EXPECT_EQ(ThrownBy([&] { helper.EnumValues(u"Missing", 0, 0, Record); }),
            "QVPAR 1044 \"Missing\" @431");
  EXPECT_EQ(ThrownBy([&] { helper.EnumValues(u"S", 0, 0, Record); }), "QVPAR 1041 \"S\" @483");
  helper.EnumValues(u"", 15, 0, nullptr);  // a null callback visits nothing
}

TEST_F(EnumerateTest, AnArrayResizedDuringTheVisitIsVisitedToItsNewSize) {
  QVPAR::ParamArray* array = tree.root().ArrayAt(u"M").get();
  qvtest::Array mixed(tree.factory(), array);
  struct Case {
    const char* label;
    std::function<void()> resize;
    std::vector<std::string> seen;
  };
  // Growing happens while element 0 is visited: index 2 changes from false to 4, the size goes
  // from 3 to 5, and index 4 is set to 9. Index 1 holds an array and index 3 was never stored, so
  // the visit reports 1, 4 and 9. After shrinking to one element nothing is left to visit.
  const Case cases[] = {
      {"grown", [&] { mixed.Int(array->GetSize() - 1, 4); array->SetSize(5); mixed.Int(4, 9); },
       {"=int 1", "=int 4", "=int 9"}},
      {"shrunk", [&] { array->SetSize(1); }, {"=int 1"}},
  };
  for (const Case& c : cases) {
    // Undoes the previous case: the size returns to 3 and elements 0 and 2 get their first values
    // back. The array at index 1 is not touched by growing.
    array->SetSize(3);
    mixed.Int(0, 1).Bool(2, false);
    bool first = true;
    Visit visit;
    visit.context = reinterpret_cast<intptr_t>(&visit);
    visit.during = [&](QVPAR::ParamValue*) {
      // Only the first callback resizes; the later ones just record.
      if (first) c.resize();
      first = false;
    };
    helper.EnumValues(u"M", MaskInt | MaskBool, visit.context, Record);
    EXPECT_THAT(visit.seen, ElementsAreArray(c.seen)) << c.label;
  }
}

// The enumeration holds its container: a callback that takes the container out of the tree
// (here by replacing it in its parent) does not pull it away from under the visit.
TEST_F(EnumerateTest, AContainerTakenOutOfTheTreeDuringTheVisitIsVisitedToTheEnd) {
  tree.root().AddNode(u"P").Int(u"a", 1).Int(u"b", 2);
  tree.root().AddArray(u"Q", 2).Int(0, 3).Int(1, 4);
  for (const char16_t* container : {u"P", u"Q"}) {
    Visit visit;
    visit.context = reinterpret_cast<intptr_t>(&visit);
    visit.during = [&](QVPAR::ParamValue*) {
      // Each callback overwrites the container's own entry in the root with the integer 0, so from
      // the first callback on the tree no longer holds the container being visited.
      helper.SetIntValue(u"\\" + std::u16string(container), 0, true);
    };
    helper.EnumValues(container, MaskInt, visit.context, Record);
    EXPECT_EQ(visit.seen.size(), 2u) << qv::ToUtf8(container);
    // The default of -1 differs from the stored 0, so this proves that the replacement took place.
    EXPECT_EQ(helper.GetIntValue(u"\\" + std::u16string(container), -1), 0);
  }
}

TEST_F(EnumerateTest, ANameThatVanishesBeforeItsVisitIsSkipped) {
  GhostNameNode ghostly(tree.node(), u"Ghost", 1);
  ParamHelper over_ghost(&ghostly);
  Visit visit;
  visit.context = reinterpret_cast<intptr_t>(&visit);
  over_ghost.EnumValues(u"", -1, visit.context, Record);
  // The same list the plain tree gives for this mask: the vanished name adds no entry and does not
  // stop the names around it from being visited.
  EXPECT_THAT(visit.seen, ElementsAre("S=str \"s\"", "N={Inner: int 1}", "I=int 1", "B=bool 1",
                                      "Empty={}"));
}

TEST_F(EnumerateTest, AFailureInTheCallbackOrTheHostEndsTheVisitAndLeaksNothing) {
  Visit visit;
  visit.context = reinterpret_cast<intptr_t>(&visit);
  visit.during = [](QVPAR::ParamValue*) { throw std::runtime_error("stop"); };
  // The callback's exception reaches the caller with its type unchanged, and the single recorded
  // entry shows that no further value was visited.
  EXPECT_THROW(helper.EnumValues(u"", -1, visit.context, Record), std::runtime_error);
  EXPECT_EQ(visit.seen.size(), 1u);

  // The root is a node and M an array, so failures are tried while walking both kinds of
  // container.
  for (const char16_t* container : {u"", u"M"}) {
    for (const FailedStep& step : FailEachCall([&] { Enum(container, -1); })) {
      EXPECT_THAT(step.thrown, StartsWith("QVPAR 1048")) << step.operation;
      EXPECT_THAT(step.reports, IsEmpty()) << step.operation;
      EXPECT_FALSE(step.leaked) << step.operation;
    }
  }
}

TEST_F(EnumerateTest, GetArraySizeAnswersOnlyForArrays) {
  EXPECT_EQ(helper.GetArraySize(u"Five"), 5);
  EXPECT_EQ(helper.GetArraySize(u"None"), 0);
  // A path can step into an array by index; element 1 of M is the empty array. Zero is a real size
  // here, since anything that is not an array throws instead.
  EXPECT_EQ(helper.GetArraySize(u"M\\1"), 0);
  // The empty path names the root, which exists but is a node, so the error is the one for a wrong
  // kind and not the one for a missing name.
  EXPECT_EQ(ThrownBy([&] { helper.GetArraySize(u""); }), "QVPAR 1041 \"\" @264");
  EXPECT_EQ(ThrownBy([&] { helper.GetArraySize(u"N"); }), "QVPAR 1041 \"N\" @264");
  EXPECT_EQ(ThrownBy([&] { helper.GetArraySize(u"S"); }), "QVPAR 1041 \"S\" @483");
  EXPECT_EQ(ThrownBy([&] { helper.GetArraySize(u"Missing"); }), "QVPAR 1044 \"Missing\" @431");
  // The refusals above reach the caller as exceptions and leave nothing in the recorder.
  EXPECT_TRUE(recorder.failures().empty());
}

}  // namespace
}  // namespace phtest
