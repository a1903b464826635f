/*
 * Silences the host's trace and failure output, switches tracing between levels 0 and 3, and loads
 * the plug-in from the running program's own folder the first time its entry is asked for.
 */
#include "bench/bench_support.h"

#include <dlfcn.h>
#include <unistd.h>

#include <iterator>
#include <stdexcept>
#include <string>

#include "filter/subject_filter.h"
#include "standin/standin_control.h"

namespace qvbench {

void InstallDiscardingSinks() {
  standin::SetTraceSink(
      [](int32_t, const std::u16string&, const std::u16string&) {});
  standin::SetFailureSink(
      [](int32_t, QVERR::Error*, const std::u16string&, const std::string&, int32_t) {});
  SetTracing(false);
}

void SetTracing(bool on) {
  standin::TraceState state;
  state.started = on;
  state.level = on ? 3 : 0;
  standin::SetTraceState(state);
}

CallEntry PluginCallEntry() {
  static const CallEntry entry = [] {
    std::string self(4096, '\0');
    // readlink writes no terminating zero, so the buffer is cut to the returned length. On failure
    // it becomes empty, rfind's npos plus 1 wraps to 0, and dlopen gets the bare library name.
    const ssize_t length = readlink("/proc/self/exe", self.data(), self.size() - 1);
    self.resize(length > 0 ? static_cast<std::size_t>(length) : 0);
    const std::string path = self.substr(0, self.rfind('/') + 1) + "libsubject_plugin.so";
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) throw std::runtime_error(path + ": " + dlerror());
    void* symbol = dlsym(handle, "MF_16ACBD2D_85AA_49f5_9CC0_DB3F27F11E45");
    if (symbol == nullptr) throw std::runtime_error(path + ": no call entry");
    return reinterpret_cast<CallEntry>(symbol);
  }();
  return entry;
}

}  // namespace qvbench
