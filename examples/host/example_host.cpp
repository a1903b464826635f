// An example host: loads the plug-in named on the command line, calls its three entry points
// with a message of one part whose one scanned object is infected, subject "Lunch", and prints
// the call's result and the subject it left:
//
//   result 100
//   subject <Message is infected>:<Lunch>
//
// The tree is made with the stand-in host's values factory (qvsubject::qvcp); a real host
// hands the plug-in its own tree through the same interfaces (host/qvpar.h). Exits 0 when the
// call returned 100, 1 when it returned anything else, 2 when the plug-in cannot be loaded or
// the tree cannot be made.
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "host/holder.h"
#include "host/qverr.h"
#include "host/qvpar.h"
#include "plugin/subject_plugin.h"

namespace {

using InitialiseEntry = decltype(&MF_484924C6_2C5D_486a_8B89_4C98D6B53511);
using CallEntry = decltype(&MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45);
using DeinitialiseEntry = decltype(&MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC);

// Adds a new integer value under `name`; the node takes its own reference.
void AddInt(QVPAR::ValuesFactory& factory, QVPAR::ParamNode& node, const char16_t* name,
            int32_t number) {
  qv::Holder<QVPAR::ParamValue> value;
  factory.CreateIntValue(value.Out());
  value->SetValue(number);
  node.AddValue(name, value.Get());
}

// Adds a new, empty node under `name` and returns it, borrowed from its parent.
QVPAR::ParamNode* AddNode(QVPAR::ValuesFactory& factory, QVPAR::ParamNode& node,
                          const char16_t* name) {
  qv::Holder<QVPAR::ParamValue> value;
  factory.CreateNodeValue(value.Out());
  QVPAR::ParamNode* child = nullptr;
  value->GetValue(&child);
  node.AddValue(name, value.Get());
  return child;
}

std::string Narrow(const char16_t* text) {
  std::string narrow;
  for (; text != nullptr && *text != u'\0'; ++text) {
    narrow += *text < 0x80 ? static_cast<char>(*text) : '?';
  }
  return narrow;
}

int Run(const char* plugin_path) {
  void* plugin = dlopen(plugin_path, RTLD_NOW | RTLD_LOCAL);
  if (plugin == nullptr) {
    std::fprintf(stderr, "example_host: %s\n", dlerror());
    return 2;
  }
  auto initialise = reinterpret_cast<InitialiseEntry>(
      dlsym(plugin, "MF_484924C6_2C5D_486a_8B89_4C98D6B53511"));
  auto call = reinterpret_cast<CallEntry>(dlsym(plugin, "MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45"));
  auto deinitialise = reinterpret_cast<DeinitialiseEntry>(
      dlsym(plugin, "MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC"));
  if (initialise == nullptr || call == nullptr || deinitialise == nullptr) {
    std::fprintf(stderr, "example_host: %s: not the plug-in's three entry points\n", plugin_path);
    dlclose(plugin);
    return 2;
  }

  int32_t result = 0;
  std::string subject;
  try {
    qv::Holder<QVPAR::ValuesFactory> held_factory;
    QVPAR_CreateValuesFactory(held_factory.Out());
    QVPAR::ValuesFactory& factory = *held_factory.Get();
    qv::Holder<QVPAR::ParamValue> message;
    factory.CreateNodeValue(message.Out());
    QVPAR::ParamNode* root = nullptr;
    message->GetValue(&root);

    AddInt(factory, *root, u"NumParts", 1);
    AddInt(factory, *root, u"CurrentPart", 1);
    QVPAR::ParamNode* attributes = AddNode(factory, *root, u"MESSAGE_ATTRIBUTES");
    qv::Holder<QVPAR::ParamValue> old_subject;
    factory.CreateStringValue(old_subject.Out());
    old_subject->SetValue(u"Lunch");
    attributes->AddValue(u"SUBJECT", old_subject.Get());
    QVPAR::ParamNode* scan = AddNode(factory, *AddNode(factory, *root, u"PART_ATTRIBUTE1"),
                                     u"AV_FILTER");
    AddInt(factory, *scan, u"ObjectCount", 1);
    AddInt(factory, *AddNode(factory, *scan, u"OBJECT1"), u"ObjectStatus", 1);  // infected

    initialise();
    result = call(nullptr, u"CHANGE_SUBJECT_FILTER", nullptr, root);
    deinitialise();

    qv::Holder<QVPAR::ParamValue> new_subject;
    attributes->GetValue(u"SUBJECT", new_subject.Out());
    const char16_t* text = nullptr;
    new_subject->GetValue(&text);
    subject = Narrow(text);
  } catch (QVERR::Error* error) {
    qv::Holder<QVERR::Error> held(error);
    std::fprintf(stderr, "example_host: the tree: %s\n",
                 error != nullptr ? Narrow(error->GetMsg()).c_str() : "a null error");
    dlclose(plugin);
    return 2;
  }
  dlclose(plugin);
  std::printf("result %d\nsubject %s\n", static_cast<int>(result), subject.c_str());
  return result == 100 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: example_host PLUGIN.so\n");
    return 2;
  }
  return Run(argv[1]);
}
