// The stand-in host's strict mode: where the parameter service's contract leaves the host a
// choice, the kind behaviour in normal mode and the strict one after SetStrictMode(true).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/holder.h"
#include "host/qvpar.h"
#include "standin/standin_control.h"
#include "tests/support/host_error.h"
#include "tests/support/tree_builder.h"

namespace {

using Value = qv::Holder<QVPAR::ParamValue>;

// Each TEST_P body runs twice, once per mode, so expectations are written as functions of strict()
// and not as two separate tests.
class StrictModeTest : public testing::TestWithParam<bool> {
 protected:
  // tree_ is initialised before this body runs, so the factory and the root node are made before
  // the mode is switched.
  StrictModeTest() { standin::SetStrictMode(GetParam()); }
  // This body runs before tree_ is destroyed, so the tree is released in normal mode, even when an
  // ASSERT ended the test early.
  ~StrictModeTest() override { standin::SetStrictMode(false); }

  bool strict() const { return GetParam(); }

  // Takes a pointer to one of the factory's create methods, so a single helper serves every value
  // kind with this signature. The holder returned owns the new value.
  Value New(void (QVPAR::ValuesFactory::*create)(QVPAR::ParamValue**)) {
    Value value;
    (tree_.factory()->*create)(value.Out());
    return value;
  }

  // The code of the host error `call` throws; 0 when it returns.
  static int32_t CodeOf(const std::function<void()>& call) {
    try {
      call();
    } catch (QVERR::Error* error) {
      // The holder takes over the thrown error, so it is released once its code has been read. A
      // null error gives -1, which keeps it apart from the 0 of a call that returned.
      qv::Holder<QVERR::Error> held(error);
      return held ? held->GetCode() : -1;
    }
    return 0;
  }
  // The code CodeOf should give for a call outside the contract: the refusal code in strict mode,
  // 0 in normal mode, where the call goes through.
  int32_t Refused() const { return strict() ? standin::kCodeOutsideContract : 0; }

  qvtest::Tree tree_;
};

TEST_P(StrictModeTest, TheSwitchIsReadBack) { EXPECT_EQ(standin::GetStrictMode(), strict()); }

// Normal mode keeps the empty value it hands out for an element never stored; strict mode makes
// a new one each time, which lives only as long as the caller's reference.
TEST_P(StrictModeTest, AnElementNeverStoredIsKeptOnlyInNormalMode) {
  qv::Holder<QVPAR::ParamArray> array;
  tree_.factory()->CreateArrayValue(array.Out());
  array->SetSize(2);
  // Counted after the array exists and has its size, so the difference below comes from the GetAt
  // calls alone.
  const int64_t values_before = standin::GetLiveCounts().values;
  Value first;
  Value second;
  array->GetAt(1, first.Out());
  array->GetAt(1, second.Out());
  EXPECT_EQ(first->GetType(), QVPAR::TypeEmpty);
  EXPECT_EQ(second->GetType(), QVPAR::TypeEmpty);
  EXPECT_EQ(first.Get() == second.Get(), !strict());
  // Both references must go before the count: in strict mode they alone keep the two values alive.
  // In normal mode one value remains, held by the array.
  first.Reset();
  second.Reset();
  EXPECT_EQ(standin::GetLiveCounts().values, values_before + (strict() ? 0 : 1));
}

TEST_P(StrictModeTest, AStringNeverGivenTextReadsAsNullOnlyInStrictMode) {
  Value text_less = New(&QVPAR::ValuesFactory::CreateStringValue);
  // Starts as a non-null text, so a null afterwards can only have been written by GetValue.
  const char16_t* text = u"unchanged";
  text_less->GetValue(&text);
  if (strict()) {
    EXPECT_EQ(text, nullptr);
  } else {
    // Must stop the test here, as building a std::u16string from a null pointer is undefined.
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"");
  }
  Value given = New(&QVPAR::ValuesFactory::CreateStringValue);
  given->SetValue(u"x");
  given->GetValue(&text);
  EXPECT_EQ(std::u16string(text), u"x");
}

// SetValue once on a new value, before it is stored, is all the contract has.
TEST_P(StrictModeTest, SetValueAgainOrAfterStoringIsRefusedOnlyInStrictMode) {
  using F = QVPAR::ValuesFactory;
  Value twice = New(&F::CreateIntValue);
  twice->SetValue(int32_t{1});
  EXPECT_EQ(CodeOf([&] { twice->SetValue(int32_t{2}); }), Refused());

  Value text = New(&F::CreateStringValue);
  text->SetValue(u"a");
  EXPECT_EQ(CodeOf([&] { text->SetValue(u"b"); }), Refused());

  // This value, like the two below, is never set before it is stored, so a refusal can come only
  // from the storing and not from an earlier SetValue.
  Value in_node = New(&F::CreateInt64Value);
  tree_.root().Value(u"N", in_node.Get());
  EXPECT_EQ(CodeOf([&] { in_node->SetValue(int64_t{3}); }), Refused());

  Value replacing = New(&F::CreateWord32Value);
  // Gives ReplaceValue a present W to replace; the value under test is the one that takes its
  // place.
  tree_.root().Word32(u"W", 1);
  tree_.root().get()->ReplaceValue(u"W", replacing.Get());
  EXPECT_EQ(CodeOf([&] { replacing->SetValue(uint32_t{4}); }), Refused());

  Value in_array = New(&F::CreateBoolValue);
  qvtest::Array array = tree_.root().AddArray(u"A", 1);
  array.get()->SetAt(0, in_array.Get());
  EXPECT_EQ(CodeOf([&] { in_array->SetValue(int32_t{1}); }), Refused());

  // A refused call changes nothing.
  int32_t number = 0;
  twice->GetValue(&number);
  // In strict mode the refused second call leaves the 1; in normal mode the 2 has overwritten it.
  EXPECT_EQ(number, strict() ? 1 : 2);
}

TEST_P(StrictModeTest, ABoolTakesOnlyOneOrZeroInStrictMode) {
  Value flag = New(&QVPAR::ValuesFactory::CreateBoolValue);
  // Normal mode takes the 5 and stores it as 1, which is what the read below finds.
  EXPECT_EQ(CodeOf([&] { flag->SetValue(int32_t{5}); }), Refused());
  // The refused 5 does not count as a set, so this is still the first SetValue and strict mode
  // accepts it.
  if (strict()) flag->SetValue(int32_t{1});
  int32_t read = 0;
  flag->GetValue(&read);
  EXPECT_EQ(read, 1);
}

TEST_P(StrictModeTest, GetNamesIntoAListNotEmptyIsRefusedOnlyInStrictMode) {
  tree_.root().Int(u"a", 1);
  QVPAR::NameList names{u"old"};
  EXPECT_EQ(CodeOf([&] { tree_.node()->GetNames(names); }), Refused());
  // Normal mode appends the node's names behind those already in the list; strict mode throws
  // before touching it.
  EXPECT_EQ(names, strict() ? QVPAR::NameList{u"old"} : (QVPAR::NameList{u"old", u"a"}));
  QVPAR::NameList fresh;
  tree_.node()->GetNames(fresh);
  EXPECT_EQ(fresh, QVPAR::NameList{u"a"});
}

// A plain TEST without the fixture, so it switches the mode itself, and only after the tree is
// built.
TEST(StrictMode, ARefusalNamesWhatTheContractRulesOut) {
  qvtest::Tree tree;
  standin::SetStrictMode(true);
  Value twice;
  tree.factory()->CreateIntValue(twice.Out());
  twice->SetValue(int32_t{1});
  const standin::ErrorInfo info =
      qvtest::CatchHostErrorInfo([&] { twice->SetValue(int32_t{2}); });
  // Switched back before the checks, which read only the copied info and no longer need strict
  // mode.
  standin::SetStrictMode(false);
  EXPECT_EQ(info.module, u"QVPAR");
  EXPECT_EQ(info.code, standin::kCodeOutsideContract);
  EXPECT_EQ(info.arg, u"SetValue(int32) on a value already set");
  EXPECT_EQ(info.file, "standin/param_service.cpp");
}

INSTANTIATE_TEST_SUITE_P(Modes, StrictModeTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& mode) {
                           return mode.param ? "Strict" : "Normal";
                         });

}  // namespace
