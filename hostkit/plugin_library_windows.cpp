// The plug-in library on Windows: LoadLibraryExW and GetProcAddress. Paths arrive as UTF-8 (see
// qv::Utf8Arguments) and cross to the system as UTF-16, so that no character is lost.
//
// The path is made a full path first (GetFullPathNameW, against the working folder), so that no
// search order can substitute another library of the same name (the program's folder comes
// first in it); it is loaded with LOAD_WITH_ALTERED_SEARCH_PATH, so that the plug-in's own
// dependencies that the process has not loaded yet are looked for beside the plug-in.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "hostkit/plugin_library.h"
#include "hostkit/system_message_windows.h"
#include "runtime/wide.h"

namespace hostkit {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "Windows wide characters are UTF-16 units");

#ifdef QV_PLUGIN_FILE
constexpr const char* kPluginFileName = QV_PLUGIN_FILE;
#else
constexpr const char* kPluginFileName = "subject_plugin.dll";
#endif

// UTF-8 to UTF-16, with the separators LoadLibrary documents: backslashes.
std::wstring ToSystemPath(const std::string& path) {
  const std::u16string wide = qv::FromUtf8(path);
  std::wstring system(wide.begin(), wide.end());
  for (wchar_t& c : system) {
    if (c == L'/') c = L'\\';
  }
  return system;
}

class WindowsLibrary final : public PluginLibrary {
 public:
  explicit WindowsLibrary(HMODULE module) : module_(module) {}
  ~WindowsLibrary() override { FreeLibrary(module_); }
  WindowsLibrary(const WindowsLibrary&) = delete;
  WindowsLibrary& operator=(const WindowsLibrary&) = delete;

  ProcAddress Find(const char* name) override {
    return reinterpret_cast<ProcAddress>(reinterpret_cast<void*>(GetProcAddress(module_, name)));
  }

 private:
  HMODULE module_;
};

// `path` as a full path; empty when the system cannot make one.
std::wstring FullPath(const std::wstring& path) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return std::wstring();
    if (length < full.size()) {
      full.resize(length);
      return full;
    }
    full.resize(length);
  }
}

}  // namespace

std::unique_ptr<PluginLibrary> LoadPluginLibrary(const std::string& path) {
  // A bare file name means the file in the working folder, as with dlopen.
  const std::wstring full = FullPath(ToSystemPath(path));
  if (full.empty()) {
    throw std::runtime_error(path + ": cannot load the plug-in: " +
                             SystemMessage(GetLastError()));
  }
  HMODULE module = LoadLibraryExW(full.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    throw std::runtime_error(path + ": cannot load the plug-in: " +
                             SystemMessage(GetLastError()));
  }
  return std::make_unique<WindowsLibrary>(module);
}

std::string DefaultPluginPath() {
  std::wstring self(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
    if (length == 0) return kPluginFileName;
    if (length < self.size()) {
      self.resize(length);
      break;
    }
    self.resize(self.size() * 2);
  }
  const std::size_t slash = self.find_last_of(L"\\/");
  self.resize(slash == std::wstring::npos ? 0 : slash + 1);
  return qv::ToUtf8(std::u16string(self.begin(), self.end())) + kPluginFileName;
}

}  // namespace hostkit
