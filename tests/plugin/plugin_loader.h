// Loads the plug-in library the way the mail host does and finds its three entry points.
#pragma once

#include <cstdint>
#include <string>

#include "host/qvpar.h"

namespace qvtest {

using InitialiseEntry = int32_t (*)();
using CallEntry = int32_t (*)(void*, const char16_t*, void*, QVPAR::ParamNode*);
using DeinitialiseEntry = int32_t (*)();

struct PluginEntries {
  InitialiseEntry initialise = nullptr;
  CallEntry call = nullptr;
  DeinitialiseEntry deinitialise = nullptr;
};

// A loaded plug-in library, unloaded on destruction. Throws std::runtime_error, naming the
// library, when it cannot be loaded or lacks an entry.
class LoadedPlugin final {
 public:
  explicit LoadedPlugin(const std::string& path);
  ~LoadedPlugin();
  LoadedPlugin(const LoadedPlugin&) = delete;
  LoadedPlugin& operator=(const LoadedPlugin&) = delete;

  const PluginEntries& entries() const { return entries_; }
  // The address of an exported symbol, or null.
  void* FindSymbol(const char* name) const;

  // The plug-in built beside the tests (the folder in QV_TEST_BIN).
  static std::string DefaultPath();

 private:
  void* handle_ = nullptr;
  PluginEntries entries_;
};

}  // namespace qvtest
