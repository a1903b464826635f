#include "hostkit/host_session.h"

namespace hostkit {

void ApplyTraceState(const TraceOptions& trace) {
  standin::TraceState state;
  state.started = trace.started;
  state.level = trace.started ? trace.level : 0;
  standin::SetTraceState(state);
}

void RestoreHostDefaults() {
  standin::DisarmFault();
  standin::SetFaultObserver(nullptr);
  standin::SetFailureSink(nullptr);
  standin::SetTraceSink(nullptr);
  standin::SetTraceState(standin::TraceState{});
  standin::SetStrictMode(false);
}

HostSession::HostSession(EventLog& log, TraceOptions trace, FaultOptions fault, bool strict)
    : fault_(fault) {
  standin::DisarmFault();
  standin::SetStrictMode(strict);
  // The three callbacks hold `log` by reference, so they must be gone before it is; the destructor
  // replaces them.
  standin::SetTraceSink(
      [&log](int32_t level, const std::u16string& module, const std::u16string& text) {
        log.Trace(level, module, text);
      });
  standin::SetFailureSink([&log](int32_t level, QVERR::Error* error, const std::u16string& module,
                                 const std::string& file, int32_t line) {
    log.Failure(level, error, module, file, line);
  });
  standin::SetFaultObserver(
      [&log](uint64_t call, const char* operation) { log.Fault(call, operation); });
  ApplyTraceState(trace);
}

HostSession::~HostSession() { RestoreHostDefaults(); }

void HostSession::Arm() {
  // Call 0 means no fault was planned, so nothing is armed.
  if (fault_.call != 0) standin::ArmFault(fault_.call, fault_.mode, fault_.kind);
}

void HostSession::Disarm() { standin::DisarmFault(); }

}  // namespace hostkit
