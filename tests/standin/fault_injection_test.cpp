// Fault injection: which call fails, with what, and that a faulted call changes nothing.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "host/holder.h"
#include "host/qvpar.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"
#include "tests/support/tree_builder.h"

namespace {

using standin::FaultKind;
using standin::FaultMode;
using Value = qv::Holder<QVPAR::ParamValue>;

// What one call threw, as text: "ok", "host QVPAR 1048 <arg>", "null", "bad_alloc",
// "std <what>", or "other".
template <class Call>
std::string Outcome(Call&& call) {
  // Handlers are tried from top to bottom, so their order matters: bad_alloc derives from
  // std::exception and would be reported as "std ..." if the general handler stood first.
  try {
    call();
    return "ok";
  } catch (QVERR::Error* error) {
    // The Holder takes over the thrown reference before anything else, so the error is released on
    // each way out. A null pointer of this type lands in the same handler and has to be told apart
    // before DescribeError reads it.
    qv::Holder<QVERR::Error> held(error);
    if (error == nullptr) return "null";
    const standin::ErrorInfo info = standin::DescribeError(error);
    return "host " + qv::ToUtf8(info.module) + " " + std::to_string(info.code) + " " +
           qv::ToUtf8(info.arg);
  } catch (const std::bad_alloc&) {
    return "bad_alloc";
  } catch (const std::exception& e) {
    return std::string("std ") + e.what();
  } catch (...) {
    return "other";
  }
}

// Each test starts with a tree of two values, A = 1 and B = "b". The counter is reset after they
// are added, so the first host call in a test body is call 1 and the numbers given to ArmFault can
// be read off the test.
class FaultInjectionTest : public testing::Test {
 protected:
  void SetUp() override {
    tree_.root().Int(u"A", 1).Str(u"B", u"b");
    standin::ResetCallCount();
  }
  qvtest::Tree tree_;
};

// Four counted calls are mixed with four of AddRef and Release; counting those as well would give
// 8. Leaving them out keeps call numbers stable when code only takes or drops references.
TEST_F(FaultInjectionTest, CountsOperationsButNotReferenceCounting) {
  Value value;
  tree_.node()->GetValue(u"A", value.Out());  // 1
  value->AddRef();
  value->Release();
  value->GetType();  // 2
  int32_t number = 0;
  value->GetValue(&number);  // 3
  qv::Holder<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.Out());  // 4
  factory->AddRef();
  factory->Release();
  EXPECT_EQ(standin::GetCallCount(), 4u);
  standin::ResetCallCount();
  EXPECT_EQ(standin::GetCallCount(), 0u);
}

// Call 1 passes, call 2 fails and call 3 passes again, so the fault uses itself up. The host error
// carries the name of the failed operation as its argument, and the report keeps the number and
// name of that call.
TEST_F(FaultInjectionTest, OnceFailsOnlyTheArmedCall) {
  standin::ArmFault(2, FaultMode::kOnce, FaultKind::kHostError);
  Value out;
  EXPECT_EQ(Outcome([&] { tree_.node()->GetValue(u"A", out.Out()); }), "ok");
  EXPECT_EQ(Outcome([&] { tree_.node()->LookupValue(u"B", out.Out()); }),
            "host QVPAR 1048 ParamNode::LookupValue");
  EXPECT_EQ(Outcome([&] { tree_.node()->GetValue(u"B", out.Out()); }), "ok");
  const standin::FaultReport report = standin::GetFaultReport();
  EXPECT_TRUE(report.fired);
  EXPECT_EQ(report.first_call, 2u);
  EXPECT_EQ(report.first_operation, "ParamNode::LookupValue");
  EXPECT_EQ(report.times, 1u);
}

TEST_F(FaultInjectionTest, FromFailsTheArmedCallAndEveryLaterOne) {
  standin::ArmFault(2, FaultMode::kFrom, FaultKind::kHostError);
  Value out;
  // The elements of a braced list are evaluated from left to right, so these are calls 1 to 4 and
  // the fault strikes 2, 3 and 4. The third passes a null out pointer and still reports the
  // injected error: the fault comes before the argument is used.
  const std::vector<std::string> outcomes = {
      Outcome([&] { tree_.node()->GetValue(u"A", out.Out()); }),
      Outcome([&] { tree_.factory()->CreateIntValue(out.Out()); }),
      Outcome([&] { QVPAR_CreateValuesFactory(nullptr); }),
      Outcome([&] { tree_.node()->GetValue(u"A", out.Out()); }),
  };
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "ok", "host QVPAR 1048 ValuesFactory::CreateIntValue",
                          "host QVPAR 1048 QVPAR_CreateValuesFactory",
                          "host QVPAR 1048 ParamNode::GetValue"}));
  const standin::FaultReport report = standin::GetFaultReport();
  EXPECT_EQ(report.first_call, 2u);
  EXPECT_EQ(report.first_operation, "ValuesFactory::CreateIntValue");
  // Calls 2, 3 and 4 make three firings, while first_call and first_operation stay with the first
  // of them.
  EXPECT_EQ(report.times, 3u);

  standin::DisarmFault();
  EXPECT_EQ(Outcome([&] { tree_.node()->GetValue(u"A", out.Out()); }), "ok");
  EXPECT_EQ(standin::GetFaultReport().times, 3u) << "disarming keeps the report";
}

// GetNames is call 1 for each kind, because arming starts the numbering anew in every round. The
// list must stay empty: a faulted call fails before it writes its result.
TEST_F(FaultInjectionTest, EachKindIsThrownAsChosen) {
  const std::pair<FaultKind, std::string> kinds[] = {
      {FaultKind::kHostError, "host QVPAR 1048 ParamNode::GetNames"},
      {FaultKind::kNullError, "null"},
      {FaultKind::kBadAlloc, "bad_alloc"},
      {FaultKind::kStdException, "std injected fault in ParamNode::GetNames"},
  };
  for (const auto& [kind, expected] : kinds) {
    standin::ArmFault(1, FaultMode::kOnce, kind);
    QVPAR::NameList names;
    EXPECT_EQ(Outcome([&] { tree_.node()->GetNames(names); }), expected);
    EXPECT_TRUE(names.empty());
  }
}

TEST_F(FaultInjectionTest, ArmingRestartsTheNumberingAndZeroArmsNothing) {
  QVPAR::NameList names;
  tree_.node()->GetNames(names);
  standin::ArmFault(1, FaultMode::kOnce, FaultKind::kHostError);
  // The GetNames call above was already counted; arming sets the count back to 0, so call 1 is the
  // next one and not one that has passed.
  EXPECT_EQ(standin::GetCallCount(), 0u);
  EXPECT_NE(Outcome([&] { tree_.node()->GetNames(names); }), "ok");

  // Calls are numbered from 1. With kFrom, a 0 taken as a call number would make everything fail;
  // it has to mean that no fault is armed, and the five renderings show it.
  standin::ArmFault(0, FaultMode::kFrom, FaultKind::kHostError);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Outcome([&] { tree_.Render(); }), "ok");
  EXPECT_FALSE(standin::GetFaultReport().fired);
}

TEST_F(FaultInjectionTest, ObserverSeesEachFiringBeforeTheThrow) {
  std::vector<std::pair<uint64_t, std::string>> seen;
  standin::SetFaultObserver(
      [&](uint64_t call, const char* operation) { seen.emplace_back(call, operation); });
  // The first GetValue is call 1 and passes, which gives out a value to work with; GetType is call
  // 2 and ReplaceValue call 3. The observer is told exactly these two, with their numbers and
  // names.
  standin::ArmFault(2, FaultMode::kFrom, FaultKind::kNullError);
  Value out;
  tree_.node()->GetValue(u"A", out.Out());
  EXPECT_EQ(Outcome([&] { out->GetType(); }), "null");
  EXPECT_EQ(Outcome([&] { tree_.node()->ReplaceValue(u"B", out.Get()); }), "null");
  EXPECT_EQ(seen, (std::vector<std::pair<uint64_t, std::string>>{
                      {2, "ParamValue::GetType"}, {3, "ParamNode::ReplaceValue"}}));
}

// Every counted operation, faulted, leaves the tree as it was.
TEST_F(FaultInjectionTest, FaultedCallLeavesTheTreeUnchanged) {
  // The array is added to the tree, so a change made through this Holder would show up in the
  // rendering.
  qv::Holder<QVPAR::ParamArray> array;
  tree_.factory()->CreateArrayValue(array.Out());
  array->SetSize(2);
  tree_.node()->AddValue(u"Arr", array.Get());
  Value fresh, text;
  tree_.factory()->CreateIntValue(fresh.Out());
  // This is the value stored in the tree, not a copy, so setting its text would change the
  // rendering of B.
  tree_.node()->GetValue(u"B", text.Out());
  const std::string before = tree_.Render();

  struct Case {
    const char* operation;
    std::function<void()> call;
  };
  // Each call would succeed and change the tree if no fault were armed: a new name, a new value
  // for A, a filled slot, three more slots, another text. An unchanged rendering therefore means
  // the fault struck before the first write.
  const std::vector<Case> cases = {
      {"ParamNode::AddValue", [&] { tree_.node()->AddValue(u"New", fresh.Get()); }},
      {"ParamNode::ReplaceValue", [&] { tree_.node()->ReplaceValue(u"A", fresh.Get()); }},
      {"ParamArray::SetAt", [&] { array->SetAt(0, fresh.Get()); }},
      {"ParamArray::SetSize", [&] { array->SetSize(5); }},
      {"ParamValue::SetValue", [&] { text->SetValue(u"changed"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    standin::ArmFault(1, FaultMode::kOnce, FaultKind::kHostError);
    EXPECT_EQ(Outcome(c.call), std::string("host QVPAR 1048 ") + c.operation);
    // Disarmed before rendering, so that a fault the call did not use up cannot strike Render
    // instead and blur the result.
    standin::DisarmFault();
    EXPECT_EQ(tree_.Render(), before);
  }
}

// The factory is created before the first fault is armed, so creating it cannot take the fault.
// Both Holders are checked after each case: a failed creation must hand out nothing, neither a
// value nor an array.
TEST_F(FaultInjectionTest, FactoryOperationsAreNamed) {
  qv::Holder<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.Out());
  Value out;
  qv::Holder<QVPAR::ParamArray> array;
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"ValuesFactory::CreateStringValue", [&] { factory->CreateStringValue(out.Out()); }},
      {"ValuesFactory::CreateBoolValue", [&] { factory->CreateBoolValue(out.Out()); }},
      {"ValuesFactory::CreateIntValue", [&] { factory->CreateIntValue(out.Out()); }},
      {"ValuesFactory::CreateInt64Value", [&] { factory->CreateInt64Value(out.Out()); }},
      {"ValuesFactory::CreateWord32Value", [&] { factory->CreateWord32Value(out.Out()); }},
      {"ValuesFactory::CreateNodeValue", [&] { factory->CreateNodeValue(out.Out()); }},
      {"ValuesFactory::CreateArrayValue", [&] { factory->CreateArrayValue(array.Out()); }},
  };
  for (const auto& [operation, call] : cases) {
    standin::ArmFault(1, FaultMode::kOnce, FaultKind::kHostError);
    EXPECT_EQ(Outcome(call), "host QVPAR 1048 " + operation);
    EXPECT_FALSE(out);
    EXPECT_FALSE(array);
  }
}

// Eight threads on eight trees share only the audit and the call counter; run under
// ThreadSanitizer this shows them race-free.
TEST(FaultInjectionThreads, ConcurrentTreesCountEveryCall) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      // Each thread builds and destroys its own tree, so no value is shared between threads.
      qvtest::Tree tree;
      for (int i = 0; i < kRounds; ++i) {
        // The two letters after N are i % 26 and i / 26, so 27 gives "Nbb" and 199 gives "Nrh".
        // Names are distinct up to 676 rounds; past that, the second letter leaves the alphabet. A
        // repeated name would be refused with an error.
        tree.root().Int(u"N" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) +
                            std::u16string(1, static_cast<char16_t>(u'a' + i / 26)),
                        i);
      }
      EXPECT_EQ(tree.root().Names().size(), static_cast<std::size_t>(kRounds));
    });
  }
  // The threads must be joined before the count is read, or calls could still be missing from it.
  for (std::thread& thread : threads) thread.join();
  // Per tree: factory, root value and its node (3), per round: create, set, add (3), then
  // GetNames (1).
  EXPECT_EQ(standin::GetCallCount(), static_cast<uint64_t>(kThreads) * (3 + 3 * kRounds + 1));
}

}  // namespace
