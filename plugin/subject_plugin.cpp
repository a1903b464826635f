/*
 * Routes the host's calls: the command entry compares its command text with the one name it knows
 * and hands the tree to the subject filter, while the other two entries only trace and return 0.
 */
#include "plugin/subject_plugin.h"

#include "capture/trace_gate.h"
#include "filter/subject_filter.h"
#include "runtime/wide.h"

namespace {

constexpr const char16_t* kPluginModule = u"ZN_Subject_Plugin";
constexpr char16_t kChangeSubjectCommand[] = u"CHANGE_SUBJECT_FILTER";

}  // namespace

extern "C" {

int32_t MF_484924C6_2C5D_486a_8B89_4C98D6B53511() {
  qv::TraceLine(kPluginModule, u"Plugin initialization\n");
  return 0;
}

int32_t MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45(void* /*unused1*/, const char16_t* command,
                                                void* /*unused3*/, QVPAR::ParamNode* tree) {
  // Null is tested first, so the comparison only ever sees a real string.
  if (command != nullptr && qv::WideEqualsLiteral(command, kChangeSubjectCommand)) {
    return ChangeSubjectFilter(tree);
  }
  qv::TraceLine(kPluginModule, u"Unknown plug-in call\n");
  return kFilterDone;
}

int32_t MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC() {
  qv::TraceLine(kPluginModule, u"Mail Plugin deinitialization\n");
  return 0;
}

}  // extern "C"
