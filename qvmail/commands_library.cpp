#include "qvmail/commands_library.h"

#include <dlfcn.h>

#include <cstdlib>

#include "qvmail/log_line.h"

namespace qvmail_cmd {

const CommandTable& Commands() {
  static const CommandTable* const table = [] {
    void* library = dlopen(kCommandsLibrary, RTLD_NOW | RTLD_LOCAL);
    void* entry = library == nullptr ? nullptr : dlsym(library, kCommandsEntry);
    if (entry == nullptr) {
      const char* why = dlerror();
      Say(std::string("cannot load the commands' library ") + kCommandsLibrary + ": " +
          (why != nullptr ? why : "no table in it"));
      std::exit(kExitUsage);
    }
    return reinterpret_cast<const CommandTable* (*)()>(entry)();
  }();
  return *table;
}

}  // namespace qvmail_cmd
