// The test loader on Windows: LoadLibraryW, and every entry found both by name and by ordinal.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "tests/plugin/plugin_loader.h"

namespace qvtest {
namespace {

void* ByName(HMODULE module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}

void* ByOrdinal(HMODULE module, uint16_t ordinal) {
  return reinterpret_cast<void*>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
}

// The entry exported as `name`, which must also be the one at `ordinal`.
template <class Entry>
Entry Find(HMODULE module, const char* name, uint16_t ordinal, const std::string& path) {
  void* by_name = ByName(module, name);
  if (by_name == nullptr) throw std::runtime_error(path + ": no entry " + name);
  if (ByOrdinal(module, ordinal) != by_name) {
    throw std::runtime_error(path + ": " + name + " is not at ordinal " +
                             std::to_string(ordinal));
  }
  return reinterpret_cast<Entry>(by_name);
}

std::wstring ToSystemPath(const std::string& path) {
  // Test paths are ASCII; each byte is one UTF-16 unit.
  return std::wstring(path.begin(), path.end());
}

}  // namespace

LoadedPlugin::LoadedPlugin(const std::string& path) {
  HMODULE module = LoadLibraryW(ToSystemPath(path).c_str());
  if (module == nullptr) {
    throw std::runtime_error(path + ": LoadLibrary failed, error " +
                             std::to_string(GetLastError()));
  }
  handle_ = module;
  try {
    entries_.initialise =
        Find<InitialiseEntry>(module, "MF_484924C6_2C5D_486a_8B89_4C98D6B53511", 1, path);
    entries_.call = Find<CallEntry>(module, "MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45", 2, path);
    entries_.deinitialise =
        Find<DeinitialiseEntry>(module, "MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC", 3, path);
  } catch (...) {
    FreeLibrary(module);
    throw;
  }
}

LoadedPlugin::~LoadedPlugin() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* LoadedPlugin::FindSymbol(const char* name) const {
  return ByName(static_cast<HMODULE>(handle_), name);
}

std::string LoadedPlugin::DefaultPath() {
  // The tests and the plug-in are built into one folder: the running program's.
  char self[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string folder(self, length < MAX_PATH ? length : 0);
  const std::size_t slash = folder.find_last_of("\\/");
  folder.resize(slash == std::string::npos ? 0 : slash + 1);
  return folder + "subject_plugin.dll";
}

}  // namespace qvtest
