// The host's trace service (module qvtrace).
#pragma once

#include <cstdint>

#include "host/host_export.h"

namespace QVSTD {

// Writes one trace line at `level` under `module`. `format` is a wide printf-style format:
// "%s" and "%ls" take a `const char16_t*` (null prints as empty text), "%d" an `int32_t`,
// "%%" prints one percent sign; any other directive prints as it stands and takes no argument.
QVTRACE_API void Trace(int32_t level, const char16_t* module, const char16_t* format, ...);

// True when tracing is started. May store the current trace level through `level`, which must
// point to a writable int32_t; the host is free not to write it.
QVTRACE_API bool IsTraceStarted(int32_t* level);

}  // namespace QVSTD
