// Leaks one value on purpose, so that the audit listener's failure can be seen.
#include <gtest/gtest.h>

#include "host/holder.h"
#include "host/qvpar.h"

namespace {

// Reachable, so that a leak checker of the process does not report it.
QVPAR::ParamValue* g_leaked = nullptr;

TEST(AuditLeak, LeakedValueFailsTheTest) {
  qv::Holder<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.Out());
  factory->CreateIntValue(&g_leaked);
}

TEST(AuditLeak, BalancedTestPasses) {
  qv::Holder<QVPAR::ValuesFactory> factory;
  QVPAR_CreateValuesFactory(factory.Out());
  qv::Holder<QVPAR::ParamValue> value;
  factory->CreateIntValue(value.Out());
}

}  // namespace
