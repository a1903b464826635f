/*
 * Asks the host for its trace state on every call and compares the level with kTraceLevel.
 */
#include "capture/trace_gate.h"

bool TraceEnabled() {
  int32_t level = 0;
  const bool started = QVSTD::IsTraceStarted(&level);
  return started && level <= qv::kTraceLevel;
}
