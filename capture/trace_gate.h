// The trace gate and the one call form of the host's trace.
#pragma once

#include <cstdint>
#include <type_traits>

#include "host/qvtrace.h"

// True when the host has tracing started at a level of 3 or less (a level the host leaves
// unwritten counts as 0). Asked afresh before every trace line; nothing is cached.
bool TraceEnabled();

namespace qv {

// The one level at which this system traces.
inline constexpr int32_t kTraceLevel = 3;

// Writes one trace line under `module` if the gate is open just before it. `format` must be a
// constant of the caller's; texts from the tree or from errors go in as arguments, never as the
// format. Arguments are `const char16_t*` for "%s" and `int32_t` for "%d".
template <class... Args>
void TraceLine(const char16_t* module, const char16_t* format, Args... args) {
  static_assert(((std::is_same_v<Args, const char16_t*> || std::is_same_v<Args, int32_t>) && ...),
                "trace arguments are wide strings and 32-bit integers");
  if (TraceEnabled()) QVSTD::Trace(kTraceLevel, module, format, args...);
}

}  // namespace qv
