/*
 * Loads a plug-in DLL through the Win32 loader and wraps the module handle in an object that frees
 * it on destruction. The default path is built from the running executable's own location, so a
 * plug-in placed beside it is found.
 */
#include <windows.h>

#include <stdexcept>
#include <string>

#include "qvhost/plugin_library.h"

namespace qvhost {
namespace {

#ifdef QVHOST_PLUGIN_FILE
constexpr const char* kPluginFileName = QVHOST_PLUGIN_FILE;
#else
constexpr const char* kPluginFileName = "subject_plugin.dll";
#endif

class WindowsLibrary final : public PluginLibrary {
 public:
  explicit WindowsLibrary(HMODULE module) : module_(module) {}
  ~WindowsLibrary() override { FreeLibrary(module_); }
  WindowsLibrary(const WindowsLibrary&) = delete;
  WindowsLibrary& operator=(const WindowsLibrary&) = delete;

  ProcAddress Find(const char* name) override {
    return reinterpret_cast<ProcAddress>(GetProcAddress(module_, name));
  }

 private:
  HMODULE module_;
};

}  // namespace

std::unique_ptr<PluginLibrary> LoadPluginLibrary(const std::string& path) {
  HMODULE module = LoadLibraryA(path.c_str());
  if (module == nullptr) {
    throw std::runtime_error(path + ": cannot load the plug-in: error " +
                             std::to_string(GetLastError()));
  }
  return std::make_unique<WindowsLibrary>(module);
}

std::string DefaultPluginPath() {
  char buffer[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
  // A return of MAX_PATH means the path was cut short; the bare file name then leaves the search
  // to the loader.
  if (length == 0 || length >= MAX_PATH) return kPluginFileName;
  std::string self(buffer, length);
  const std::size_t slash = self.find_last_of("\\/");
  // With no separator, npos + 1 wraps to 0 and the directory part is empty.
  return self.substr(0, slash + 1) + kPluginFileName;
}

}  // namespace qvhost
