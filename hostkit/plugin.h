// The plug-in as a host program holds it: the library loaded once, its three entries found.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/qvpar.h"
#include "hostkit/plugin_library.h"

namespace hostkit {

// The plug-in library to load: `option` when it is not empty, else the environment variable
// `environment` when it is set and not empty (read in UTF-16 on Windows; null: none is
// consulted), else the plug-in beside the running program or in the install's plug-in folder
// (DefaultPluginPath).
std::string ResolvePluginPath(const std::string& option, const char* environment);

// A loaded plug-in. The entries are the plug-in's own: they hold no state between calls, so one
// Plugin may be called from many threads at once, each on a tree of its own. Unloaded when
// destroyed; nothing it returned may be used after that.
class Plugin final {
 public:
  // Loads the library at `path` and finds its three entries. Throws std::runtime_error, one
  // line naming `path` and the reason.
  static std::unique_ptr<Plugin> Load(const std::string& path);

  const std::string& path() const { return path_; }
  const PluginEntries& entries() const { return entries_; }

  // The entries, called as they are; whatever they throw passes through.
  int32_t Initialise() const { return entries_.initialise(); }
  // `root` is borrowed for the call.
  int32_t Call(const char16_t* command, QVPAR::ParamNode* root) const {
    return entries_.call(nullptr, command, nullptr, root);
  }
  int32_t Deinitialise() const { return entries_.deinitialise(); }

 private:
  Plugin(std::string path, std::unique_ptr<PluginLibrary> library, PluginEntries entries)
      : path_(std::move(path)), library_(std::move(library)), entries_(entries) {}

  std::string path_;
  std::unique_ptr<PluginLibrary> library_;
  PluginEntries entries_;
};

}  // namespace hostkit
