// The stand-in host set up for one command: the event log receives every trace line, failure
// report and injected fault; tracing and the fault plan are as the user asked.
#pragma once

#include <cstdint>
#include <exception>
#include <new>

#include "hostkit/events.h"
#include "standin/standin_control.h"

namespace hostkit {

struct TraceOptions {
  bool started = true;
  int32_t level = 3;
};

// Sets the stand-in host's trace state as `trace` asks (level 0 when not started).
void ApplyTraceState(const TraceOptions& trace);
// Puts the stand-in host back as it starts: no fault armed, no fault observer, the default
// failure and trace sinks, tracing off, strict mode off.
void RestoreHostDefaults();

// Call `call` (1-based) of the parameter service fails, and with kFrom every later one too;
// `call` 0 plans nothing.
struct FaultOptions {
  uint64_t call = 0;
  standin::FaultMode mode = standin::FaultMode::kOnce;
  standin::FaultKind kind = standin::FaultKind::kHostError;
};

// Installs the sinks, the trace state and the stand-in's mode (strict when `strict` is set, see
// standin::SetStrictMode) while it lives; on destruction disarms any fault and restores the
// host's default sinks and normal mode. One per process at a time. `log` is borrowed and must
// outlive the session.
class HostSession final {
 public:
  HostSession(EventLog& log, TraceOptions trace, FaultOptions fault, bool strict = false);
  ~HostSession();
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  // Starts counting parameter-service calls under the fault plan: just before the plug-in's
  // first entry or the operation is called.
  void Arm();
  // Stops it: before anything is written.
  void Disarm();

 private:
  FaultOptions fault_;
};

// Runs `block`; a failure that leaves it is logged as a "thrown" event (with `entry` when it
// left a plug-in entry) and its host error, if any, released. Returns false after a failure.
template <class Block>
bool RunLoggingThrown(EventLog& log, const char* entry, Block&& block) {
  try {
    block();
    return true;
  } catch (QVERR::Error* error) {
    log.Thrown(error, nullptr, entry);
    if (error != nullptr) error->Release();
  } catch (const std::bad_alloc&) {
    // The library's own text differs between platforms; this one does not.
    log.Thrown(nullptr, "std::bad_alloc", entry);
  } catch (const std::exception& exception) {
    log.Thrown(nullptr, exception.what(), entry);
  } catch (...) {
    log.Thrown(nullptr, "an exception of unknown type", entry);
  }
  return false;
}

}  // namespace hostkit
