// The stand-in's call recorder: what a recorded call carries, that a failing call is recorded
// before it fails, and that nothing is recorded once the recorder is gone.
#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "host/holder.h"
#include "host/qvpar.h"
#include "host/qvtrace.h"
#include "standin/standin_control.h"
#include "tests/support/call_log.h"

namespace {

TEST(CallRecording, RecordsEachCallWithItsObjectAndArguments) {
  qv::Holder<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.Out());
  qv::Holder<QVPAR::ParamValue> root;
  factory->CreateNodeValue(root.Out());
  QVPAR::ParamNode* node = nullptr;
  root->GetValue(&node);
  std::vector<std::string> lines;
  {
    qvtest::CallLog log;
    qv::Holder<QVPAR::ParamValue> number;
    factory->CreateIntValue(number.Out());
    number->SetValue(int32_t{7});
    node->AddValue(u"N", number.Get());
    qv::Holder<QVPAR::ParamValue> found;
    node->LookupValue(u"N", found.Out());
    int32_t level = 0;
    QVSTD::IsTraceStarted(&level);
    lines = log.lines();
  }
  // #1 the factory, #2 the new value, #3 the node.
  const std::vector<std::string> expected = {
      "ValuesFactory::CreateIntValue #1", "ParamValue::SetValue #2 int32 7",
      "ParamNode::AddValue #3 N #2",      "QVBase::AddRef #2",
      "ParamNode::LookupValue #3 N",      "QVBase::AddRef #2",
      "QVSTD::IsTraceStarted"};
  EXPECT_EQ(lines, expected);

  // Gone with the log: these calls are not recorded anywhere.
  qv::Holder<QVPAR::ParamValue> again;
  node->LookupValue(u"N", again.Out());
}

TEST(CallRecording, RecordsAFailingCallBeforeItFails) {
  qvtest::CallLog log;
  standin::ArmFault(1, standin::FaultMode::kOnce, standin::FaultKind::kBadAlloc);
  qv::Holder<QVPAR::ValuesFactory> factory;
  EXPECT_THROW(QVPAR_CreateValuesFactory(factory.Out()), std::bad_alloc);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"QVPAR_CreateValuesFactory"});
}

}  // namespace
