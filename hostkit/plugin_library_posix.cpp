/*
 * Opens a plug-in with dlopen and works out where it lies by default. LoadPluginLibrary wraps the
 * dlopen handle in a PosixLibrary, which owns it, so function pointers got through Find must not
 * outlive that object. DefaultPluginPath only builds a path and loads nothing.
 */
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "hostkit/plugin_library.h"

namespace hostkit {
namespace {

#ifdef QV_PLUGIN_FILE
constexpr const char* kPluginFileName = QV_PLUGIN_FILE;
#else
constexpr const char* kPluginFileName = "libsubject_plugin.so";
#endif

// The installed plug-in's folder relative to the installed programs' folder.
#ifdef QV_PLUGIN_INSTALL_RELDIR
constexpr const char* kPluginInstallDir = QV_PLUGIN_INSTALL_RELDIR;
#else
constexpr const char* kPluginInstallDir = "../lib/qvsubject";
#endif

// stat follows symbolic links, so a link to a regular file counts; a failing stat counts as no
// file.
bool IsFile(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

class PosixLibrary final : public PluginLibrary {
 public:
  explicit PosixLibrary(void* handle) : handle_(handle) {}
  ~PosixLibrary() override { dlclose(handle_); }
  // A copy would close the same handle twice.
  PosixLibrary(const PosixLibrary&) = delete;
  PosixLibrary& operator=(const PosixLibrary&) = delete;

  ProcAddress Find(const char* name) override {
    return reinterpret_cast<ProcAddress>(dlsym(handle_, name));
  }

 private:
  void* handle_;
};

}  // namespace

std::unique_ptr<PluginLibrary> LoadPluginLibrary(const std::string& path) {
  // A bare file name would send dlopen searching the library path instead of the folder here.
  const std::string where = path.find('/') == std::string::npos ? "./" + path : path;
  // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL keeps
  // the plug-in's symbols from resolving references in libraries loaded later.
  void* handle = dlopen(where.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    throw std::runtime_error(path + ": cannot load the plug-in: " +
                             (reason != nullptr ? reason : "unknown reason"));
  }
  return std::make_unique<PosixLibrary>(handle);
}

std::string DefaultPluginPath() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink cuts a long path silently, so a full buffer counts as failure.
  if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) return kPluginFileName;
  std::string self(buffer.data(), static_cast<std::size_t>(length));
  // The slash is kept: /opt/x/bin/tool gives /opt/x/bin/.
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  const std::string beside = folder + kPluginFileName;
  if (IsFile(beside)) return beside;
  const std::string installed = folder + kPluginInstallDir + "/" + kPluginFileName;
  return IsFile(installed) ? installed : beside;
}

}  // namespace hostkit
