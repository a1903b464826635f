// The typed getters: exact types, defaults, and what each reports.
#include "tests/paramhelper/paramhelper_fixture.h"

namespace phtest {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::StartsWith;

// Checks typed reads through one helper against a small tree that the constructor fills with a
// value of each kind. A read of the stored kind must give the value and no report; a wrong kind, a
// bad path or a failing host call must give the caller's default and one report. The tests share
// the fixture's recorder, so loops clear it before a read whose reports they compare. Later tests
// arm host faults by call number or add foreign string values to the tree, and the last one uses
// the copying integer getter as the reference for the in-place one.
class GettersTest : public ParamHelperTest {
 protected:
  GettersTest() {
    tree.root()
        .Int(u"I", 1)
        .Bool(u"B", true)
        .Str(u"E", u"")
        .Str(u"T", u"text")
        .Int64(u"L", int64_t{1} << 40)
        .Word32(u"W", 0xFFFFFFFEu)
        .Int(u"Neg", -7);
    tree.root().AddNode(u"N").Int(u"Deep", 3);
    // Only slot 1 of the two is stored, so the path R\1 reads 5.
    tree.root().AddArray(u"R", 2).Int(1, 5);
  }

  // Member initialisers run before the constructor's body, so the helper is made over a still
  // empty tree. The tests rely on it seeing values added to that node later.
  ParamHelper helper{tree.node()};
};

TEST_F(GettersTest, EachGetterReadsExactlyItsKindAndElseReportsAndGivesTheDefault) {
  // Only compared, never dereferenced: a non-null address that no real node has, so a returned
  // default can be told from both null and a found node.
  QVPAR::ParamNode* const sentinel = reinterpret_cast<QVPAR::ParamNode*>(16);
  QVPAR::ParamNode* const n = tree.root().NodeAt(u"N").get();
  const auto text = [](const std::u16string& s) { return "\"" + qv::ToUtf8(s) + "\""; };
  struct Case {
    const char* call;
    std::function<std::string()> read;
    std::string expected;
    std::string report;  // empty: none
  };
  const Case cases[] = {
      {"Int I", [&] { return std::to_string(helper.GetIntValue(u"\\I", -1)); }, "1", ""},
      {"Int Neg", [&] { return std::to_string(helper.GetIntValue(u"\\Neg", 0)); }, "-7", ""},
      {"Int N\\Deep", [&] { return std::to_string(helper.GetIntValue(u"N\\Deep", 0)); }, "3", ""},
      {"Int R\\1", [&] { return std::to_string(helper.GetIntValue(u"R\\1", 0)); }, "5", ""},
      {"Int T", [&] { return std::to_string(helper.GetIntValue(u"\\T", -1)); }, "-1",
       "5 QVPAR 88 QVPAR 1042 \"\\T\""},
      {"Int NumParts", [&] { return std::to_string(helper.GetIntValue(u"I", 4)); }, "4",
       "5 QVPAR 88 QVPAR 1041 \"I\""},
      {"Int Missing", [&] { return std::to_string(helper.GetIntValue(u"Missing\\X", 4)); }, "4",
       "5 QVPAR 88 QVPAR 1044 \"Missing\""},
      {"String T", [&] { return text(helper.GetStringValue(u"\\T", u"def")); }, "\"text\"", ""},
      {"String E", [&] { return text(helper.GetStringValue(u"\\E", u"def")); }, "\"\"", ""},
      {"String I", [&] { return text(helper.GetStringValue(u"\\I", u"def")); }, "\"def\"",
       "5 QVPAR 89 QVPAR 1042 \"\\I\""},
      {"Bool B", [&] { return std::to_string(helper.GetBoolValue(u"\\B", false)); }, "1", ""},
      {"Bool I", [&] { return std::to_string(helper.GetBoolValue(u"\\I", false)); }, "0",
       "5 QVPAR 90 QVPAR 1042 \"\\I\""},
      {"Int64 L", [&] { return std::to_string(helper.GetInt64Value(u"\\L", 0)); },
       "1099511627776", ""},
      {"Int64 I", [&] { return std::to_string(helper.GetInt64Value(u"\\I", -9)); }, "-9",
       "5 QVPAR 91 QVPAR 1042 \"\\I\""},
      {"Word32 W", [&] { return std::to_string(helper.GetWord32Value(u"\\W", 0)); },
       "4294967294", ""},
      {"Word32 I", [&] { return std::to_string(helper.GetWord32Value(u"\\I", 5)); }, "5",
       "5 QVPAR 92 QVPAR 1042 \"\\I\""},
      {"Node N", [&] { return std::to_string(helper.GetNodeValue(u"\\N", sentinel) == n); },
       "1", ""},
      {"Node R", [&] { return std::to_string(helper.GetNodeValue(u"\\R", sentinel) == sentinel); },
       "1", "5 QVPAR 93 QVPAR 1042 \"\\R\""},
  };
  for (const Case& c : cases) {
    recorder.Clear();
    EXPECT_EQ(c.read(), c.expected) << c.call;
    if (c.report.empty()) {
      EXPECT_THAT(Reports(), IsEmpty()) << c.call;
    } else {
      EXPECT_THAT(Reports(), ElementsAre(c.report)) << c.call;
    }
  }
  EXPECT_TRUE(recorder.traces().empty());
}

TEST_F(GettersTest, AHostFailureReportsItsOwnKindAndGivesTheDefault) {
  struct Case {
    standin::FaultKind kind;
    const char* report;
  };
  // The fault hits the first host call of the read. Only a host error carries text into the
  // report; a null error and a failed allocation keep level 5 with "no error", and a standard
  // exception is reported at level 1.
  const Case cases[] = {
      {standin::FaultKind::kHostError, "5 QVPAR 88 QVPAR 1048 \"ParamNode::GetValue\""},
      {standin::FaultKind::kNullError, "5 QVPAR 88 no error"},
      {standin::FaultKind::kBadAlloc, "5 QVPAR 88 no error"},
      {standin::FaultKind::kStdException, "1 QVPAR 88 no error"},
  };
  for (const Case& c : cases) {
    recorder.Clear();
    standin::ArmFault(1, standin::FaultMode::kOnce, c.kind);
    EXPECT_EQ(helper.GetIntValue(u"\\I", -3), -3);
    EXPECT_THAT(Reports(), ElementsAre(c.report));
  }
}

TEST_F(GettersTest, AHostFailureAtAnyStepIsReportedOnceAtTheGettersLine) {
  const std::vector<FailedStep> steps = FailEachCall([&] {
    const int32_t read = helper.GetIntValue(u"N\\Deep", -1);
    // FailEachCall ends with a run in which nothing fails, so the action must ask whether the
    // fault fired: -1 if it did, the stored 3 in that last run.
    EXPECT_EQ(read, standin::GetFaultReport().fired ? -1 : 3);
  });
  // The first three calls resolve N to a node, the last three read Deep from it.
  ASSERT_EQ(steps.size(), 6u);  // LookupValue, GetType, GetValue, GetValue, GetType, GetValue
  for (const FailedStep& step : steps) {
    EXPECT_EQ(step.thrown, "none") << step.operation;
    // Fatal on a mismatch, because reports[0] below needs an element.
    ASSERT_EQ(step.reports.size(), 1u) << step.operation;
    EXPECT_THAT(step.reports[0], StartsWith("5 QVPAR 88 QVPAR 1048")) << step.operation;
    EXPECT_FALSE(step.leaked) << step.operation;
  }
}

TEST_F(GettersTest, AStringWithNoTextReadsAsEmptyText) {
  qv::Holder<QVPAR::ParamValue> textless(ForeignString::Make(ForeignString::Text::kNone));
  tree.root().Value(u"X", textless.Get());
  // The value's type is string, so the read succeeds: a null text pointer becomes empty text, not
  // "def".
  EXPECT_EQ(helper.GetStringValue(u"\\X", u"def"), u"");
  EXPECT_TRUE(recorder.failures().empty());
}

TEST_F(GettersTest, AThrownObjectOfAnotherKindPassesThrough) {
  qv::Holder<QVPAR::ParamValue> throwing(ForeignString::Make(ForeignString::Text::kThrowsInt));
  tree.root().Value(u"X", throwing.Get());
  // An int is neither a host error nor a standard exception, so the getter does not turn it into a
  // default and reports nothing.
  EXPECT_THROW(helper.GetStringValue(u"\\X", u"def"), int);
  EXPECT_TRUE(recorder.failures().empty());
}

// The in-place integer getter, over a lent string and over a lent buffer of the path's exact
// size, against the copying one: the same result and reports for every kind of path, a fault at
// each host call of a deep read included, and the lent path holds its text again afterwards.
TEST_F(GettersTest, InPlaceIntegerReadMatchesTheCopyingOneAndPutsThePathBack) {
  tree.root().NodeAt(u"N").AddNode(u"M").Int(u"V", 9);
  // Besides good paths, these cover a wrong kind, no separator, missing containers, a walk through
  // an int, an array read as an int, an empty path and a trailing separator.
  const std::u16string paths[] = {u"\\I", u"N\\Deep", u"N\\M\\V", u"R\\1",  u"\\T",
                                  u"I",   u"Missing\\X", u"N\\Gone\\V", u"I\\X", u"\\R",
                                  u"",    u"R\\1\\X", u"N\\M\\"};
  for (const std::u16string& path : paths) {
    recorder.Clear();
    const int32_t copied = helper.GetIntValue(path, -3);
    // Reports returns a copy, which must be taken before the next Clear.
    const std::vector<std::string> copied_reports = Reports();
    recorder.Clear();
    std::u16string lent = path;
    EXPECT_EQ(helper.GetIntValueIn(lent, -3), copied) << qv::ToUtf8(path);
    EXPECT_EQ(Reports(), copied_reports) << qv::ToUtf8(path);
    EXPECT_EQ(lent, path);
    recorder.Clear();
    std::vector<char16_t> buffer(path.begin(), path.end());
    // The terminator is the buffer's last unit, so nothing may be written beyond it; it also keeps
    // data() usable for the empty path.
    buffer.push_back(u'\0');
    EXPECT_EQ(helper.GetIntValueIn(buffer.data(), path.size(), -3), copied) << qv::ToUtf8(path);
    EXPECT_EQ(Reports(), copied_reports) << qv::ToUtf8(path);
    // Compares one unit more than the path, so a changed terminator shows too.
    EXPECT_EQ(std::u16string(buffer.data(), path.size() + 1), path + u'\0');
  }
  // A fault at each counted call of the deep read, wherever the walk stands.
  for (uint64_t call = 1; call <= 10; ++call) {  // the read makes ten counted calls
    standin::ArmFault(call, standin::FaultMode::kOnce, standin::FaultKind::kHostError);
    recorder.Clear();
    const int32_t copied = helper.GetIntValue(u"N\\M\\V", -3);
    const std::vector<std::string> copied_reports = Reports();
    // The first read used up the one-shot fault; arming again restarts the count, so both reads
    // fail at the same call.
    standin::ArmFault(call, standin::FaultMode::kOnce, standin::FaultKind::kHostError);
    recorder.Clear();
    std::u16string lent = u"N\\M\\V";
    EXPECT_EQ(helper.GetIntValueIn(lent, -3), copied) << call;
    // Without this, a call number past the end of the read would let both getters return 9 and
    // agree without testing a failure.
    EXPECT_TRUE(standin::GetFaultReport().fired) << call;
    EXPECT_EQ(Reports(), copied_reports) << call;
    EXPECT_EQ(lent, u"N\\M\\V") << call;
  }
  standin::DisarmFault();
}

}  // namespace
}  // namespace phtest
