/*
 * Opens the plug-in as a shared library and resolves its three exported names into typed function
 * pointers, which the tests then call directly. The constructor must open the library before it
 * can look up a name. The handle stays open for the object's lifetime and serves later symbol
 * lookups too.
 */
#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

#include "tests/plugin/plugin_loader.h"

namespace qvtest {
namespace {

template <class Entry>
Entry Find(void* handle, const char* name, const std::string& path) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) throw std::runtime_error(path + ": no entry " + name);
  // Nothing checks the signature: the Entry type given by the caller must match the exported
  // function.
  return reinterpret_cast<Entry>(symbol);
}

}  // namespace

LoadedPlugin::LoadedPlugin(const std::string& path) {
  // RTLD_NOW makes an unresolved function fail here, not at its first call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(path + ": " + dlerror());
  entries_.initialise = Find<InitialiseEntry>(handle_, "MF_484924C6_2C5D_486a_8B89_4C98D6B53511", path);
  entries_.call = Find<CallEntry>(handle_, "MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45", path);
  entries_.deinitialise = Find<DeinitialiseEntry>(handle_, "MF_9CEA3C2B_47FE_41b6_BA58_CDA3FA9EE3BC", path);
}

// Pointers obtained from entries() or FindSymbol must not be used after this.
LoadedPlugin::~LoadedPlugin() { dlclose(handle_); }

void* LoadedPlugin::FindSymbol(const char* name) const { return dlsym(handle_, name); }

std::string LoadedPlugin::DefaultPath() {
  if (const char* bin = std::getenv("QV_TEST_BIN")) return std::string(bin) + "/libsubject_plugin.so";
  // Beside the test program, where the build puts every binary.
  std::string self(4096, '\0');
  const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
  self.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
  // "/b/tests" gives "/b/". With no path, rfind returns npos, adding 1 wraps to 0, and the bare
  // file name remains.
  return self.substr(0, self.rfind('/') + 1) + "libsubject_plugin.so";
}

}  // namespace qvtest
