// A plug-in double for qvhost's exit statuses: it misbehaves on request, as the real plug-in
// never does. The call entry's command chooses: "LEAK" keeps a values factory alive past the
// call, "THROW" lets an exception of no known type escape, "THROW_ERROR" a host error; any
// other command returns 100.
#include <cstdint>
#include <string>

#include "host/holder.h"
#include "host/qverr.h"
#include "host/qvpar.h"

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

FAKE_EXPORT int32_t MF_484924C6_2C5D_486a_8B89_4C98D6B53511() { return 0; }

FAKE_EXPORT int32_t MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45(void*, const char16_t* command,
                                                            void*, QVPAR::ParamNode*) {
  const std::u16string name = command != nullptr ? command : u"";
  if (name == u"LEAK") {
    qv::Holder<QVPAR::ValuesFactory> factory;
    QVPAR_CreateValuesFactory(factory.Out());
    static_cast<void>(factory.Detach());  // deliberately never released
  } else if (name == u"THROW") {
    throw 42;
  } else if (name == u"THROW_ERROR") {
    QVERR_throwError(u"FAKE", 7, "tests/qvhost/fake_plugin.cpp", 1, nullptr, u"thrown on purpose");
  }
  return 100;
}

FAKE_EXPORT int32_t MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC() { return 0; }
