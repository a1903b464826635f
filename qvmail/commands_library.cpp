#include "qvmail/commands_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "qvmail/log_line.h"

#ifndef QVMAIL_COMMANDS_RELDIR
#  define QVMAIL_COMMANDS_RELDIR "."
#endif

namespace qvmail_cmd {
namespace {

// The library beside the program (the build folder), else in the install's private library
// folder relative to it; by name alone when the program's own path is unknown. A full path,
// since a sanitizer's dlopen does not search the program's run path.
std::string LibraryPath() {
  std::vector<char> buffer(4096);
  const ssize_t length = readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return kCommandsLibrary;
  const std::string self(buffer.data(), static_cast<size_t>(length));
  const std::string folder = self.substr(0, self.rfind('/') + 1);
  const std::string beside = folder + kCommandsLibrary;
  struct stat status{};
  if (stat(beside.c_str(), &status) == 0) return beside;
  return folder + QVMAIL_COMMANDS_RELDIR + "/" + kCommandsLibrary;
}

}  // namespace

const CommandTable& Commands() {
  static const CommandTable* const table = [] {
    const std::string path = LibraryPath();
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    void* entry = library == nullptr ? nullptr : dlsym(library, kCommandsEntry);
    if (entry == nullptr) {
      const char* why = dlerror();
      Say("cannot load the commands' library " + path + ": " +
          (why != nullptr ? why : "no table in it"));
      std::exit(kExitUsage);
    }
    return reinterpret_cast<const CommandTable* (*)()>(entry)();
  }();
  return *table;
}

}  // namespace qvmail_cmd
