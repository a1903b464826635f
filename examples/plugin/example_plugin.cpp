// An example plug-in: on "COUNT_PARTS" it prefixes the message's subject with the number of
// parts, "[2 parts] Lunch", and flags the message as changed. It uses only the installed
// package: the host interfaces, the parameter module and the failure capture's trace gate.
//
// Entry conventions, as the host expects them: C linkage, these three names; 0 from initialise
// and deinitialise; 100 from the call entry when it is done, 99 when it failed; no exception
// leaves an entry.
#include <cstdint>
#include <string>

#include "capture/trace_gate.h"
#include "host/holder.h"
#include "host/qverr.h"
#include "host/qvpar.h"
#include "paramhelper/paramhelper.h"

namespace {

constexpr const char16_t* kModule = u"Example_Plugin";

bool IsCommand(const char16_t* command, const std::u16string& name) {
  return command != nullptr && name == command;
}

std::u16string Count(int32_t parts) {
  const std::string text = std::to_string(parts);
  return std::u16string(text.begin(), text.end());
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int32_t MF_484924C6_2C5D_486a_8B89_4C98D6B53511() {
  qv::TraceLine(kModule, u"Example plug-in initialised\n");
  return 0;
}

__attribute__((visibility("default"))) int32_t MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45(
    void* /*unused1*/, const char16_t* command, void* /*unused3*/, QVPAR::ParamNode* tree) {
  if (!IsCommand(command, u"COUNT_PARTS")) return 100;
  try {
    ParamHelper message(tree);
    const int32_t parts = message.GetIntValue(u"\\NumParts", 0);
    const std::u16string subject = message.GetStringValue(u"MESSAGE_ATTRIBUTES\\SUBJECT", u"");
    message.SetStringValue(u"MESSAGE_ATTRIBUTES\\SUBJECT",
                           u"[" + Count(parts) + u" parts] " + subject, true);
    message.SetBoolValue(u"MESSAGE_ATTRIBUTES\\ParametersChanged", true, true);
    qv::TraceLine(kModule, u"Counted %d parts\n", parts);
    return 100;
  } catch (QVERR::Error* error) {
    qv::Holder<QVERR::Error> held(error);
    qv::TraceLine(kModule, u"The subject could not be changed\n");
    return 99;
  } catch (...) {
    return 99;
  }
}

__attribute__((visibility("default"))) int32_t MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC() {
  return 0;
}

}  // extern "C"
