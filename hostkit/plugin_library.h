// Loading the plug-in library, behind one small interface: plugin_library_posix.cpp implements
// it with dlopen and dlsym; a LoadLibrary/GetProcAddress version goes beside it for Windows and
// the build picks one. Nothing here assumes the width of a pointer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/qvpar.h"

namespace hostkit {

// A function found in a library, to be converted to its real type before it is called.
using ProcAddress = void (*)();

// A loaded library; unloaded when destroyed.
class PluginLibrary {
 public:
  virtual ~PluginLibrary() = default;
  // The exported function `name`, or null when the library has none.
  virtual ProcAddress Find(const char* name) = 0;
};

// Loads the library at `path`. Throws std::runtime_error naming the path and the reason.
std::unique_ptr<PluginLibrary> LoadPluginLibrary(const std::string& path);

// Where a host program finds the plug-in by default: the file beside the running executable
// (the build folder) when it is there, else the one in the install's plug-in folder relative to
// the executable (bin/../lib/<multiarch>/qvsubject/ on Linux) when that is there, else the one
// beside, so that a failure to load names it.
std::string DefaultPluginPath();

// The plug-in's three entry points, C linkage, the platform's default calling convention.
using InitialiseEntry = int32_t (*)();
using CallEntry = int32_t (*)(void* unused1, const char16_t* command, void* unused3,
                              QVPAR::ParamNode* tree);
using DeinitialiseEntry = int32_t (*)();

struct PluginEntries {
  InitialiseEntry initialise = nullptr;
  CallEntry call = nullptr;
  DeinitialiseEntry deinitialise = nullptr;
};

// Finds the three entries in `library` (borrowed). Throws std::runtime_error, naming `path` and
// the missing entry, when one is absent.
PluginEntries FindEntries(PluginLibrary& library, const std::string& path);

}  // namespace hostkit
