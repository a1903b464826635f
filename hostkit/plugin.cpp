/*
 * Settles which plug-in file to load and builds a Plugin from the opened library and its entries.
 */
#include "hostkit/plugin.h"

#include "runtime/console.h"

namespace hostkit {

std::string ResolvePluginPath(const std::string& option, const char* environment) {
  if (!option.empty()) return option;
  if (environment != nullptr) {
    std::string value = qv::EnvironmentVariable(environment);
    if (!value.empty()) return value;
  }
  return DefaultPluginPath();
}

std::unique_ptr<Plugin> Plugin::Load(const std::string& path) {
  std::unique_ptr<PluginLibrary> library = LoadPluginLibrary(path);
  // When an entry is missing this throws, and `library` unloads the plug-in on the way out.
  const PluginEntries entries = FindEntries(*library, path);
  return std::unique_ptr<Plugin>(new Plugin(path, std::move(library), entries));
}

}  // namespace hostkit
