// What the benchmark program shares: the plug-in loaded as a mail host loads it, the discarding
// sinks and the trace switch; the trees and walks are in bench/walks.h.
#pragma once

#include <cstdint>
#include <string>

#include "bench/walks.h"
#include "host/qvpar.h"

namespace qvbench {

// Points the host's trace and failure reports at sinks that drop them. Called once, first.
void InstallDiscardingSinks();

// Starts tracing at level 3 (the gate opens) or stops it.
void SetTracing(bool on);

using CallEntry = int32_t (*)(void*, const char16_t*, void*, QVPAR::ParamNode*);

// The plug-in library beside this program, opened once and kept for the process.
// Throws std::runtime_error when it cannot be loaded or lacks the call entry.
CallEntry PluginCallEntry();

}  // namespace qvbench
