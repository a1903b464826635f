/*
 * Turns a loaded library's exported symbols into typed function pointers, failing as soon as one
 * is missing.
 */
#include <stdexcept>

#include "hostkit/plugin_library.h"

namespace hostkit {
namespace {

template <class Entry>
Entry Resolve(PluginLibrary& library, const char* name, const std::string& path) {
  const ProcAddress address = library.Find(name);
  if (address == nullptr) throw std::runtime_error(path + ": no entry point " + name);
  // The cast is unchecked: `Entry` must match the export's real signature, or calling the pointer
  // is undefined behaviour.
  return reinterpret_cast<Entry>(address);
}

}  // namespace

PluginEntries FindEntries(PluginLibrary& library, const std::string& path) {
  PluginEntries entries;
  entries.initialise =
      Resolve<InitialiseEntry>(library, "MF_484924C6_2C5D_486a_8B89_4C98D6B53511", path);
  entries.call = Resolve<CallEntry>(library, "MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45", path);
  entries.deinitialise =
      Resolve<DeinitialiseEntry>(library, "MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC", path);
  return entries;
}

}  // namespace hostkit
