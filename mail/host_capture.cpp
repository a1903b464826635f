/*
 * Routes the host's process-wide trace, failure and fault callbacks to two places: the collector
 * of the thread they arrive on, and a shared echo log. `CollectorScope` swaps the thread-local
 * collector in and out, which needs no lock, while the echo log is written under a mutex through
 * `Echo`.
 */
#include "mail/host_capture.h"

#include <atomic>
#include <mutex>

#include "standin/standin_control.h"

namespace qvmail {
namespace {

thread_local HostEvents* current_events = nullptr;
thread_local bool current_trace = true;

// The echo log is set and cleared under the mutex; a thread that finds none does not wait for it.
std::mutex echo_mutex;
std::atomic<hostkit::EventLog*> echo_log{nullptr};

}  // namespace

CollectorScope::CollectorScope(HostEvents& events, bool trace)
    : previous_(current_events), previous_trace_(current_trace) {
  current_events = &events;
  current_trace = trace;
}

// Puts back what the constructor saw, so nested scopes on a thread must end in reverse order of
// their making.
CollectorScope::~CollectorScope() {
  current_events = previous_;
  current_trace = previous_trace_;
}

bool EchoWanted() noexcept { return echo_log.load(std::memory_order_acquire) != nullptr; }

void Echo(const std::function<void(hostkit::EventLog&)>& write) {
  if (!EchoWanted()) return;
  std::lock_guard<std::mutex> lock(echo_mutex);
  // Loaded again under the lock, since the log may have been cleared after the first check; the
  // mutex gives the ordering, so relaxed is enough. `write` must not call `Echo` itself, as this
  // mutex can't be locked twice by one thread.
  if (hostkit::EventLog* log = echo_log.load(std::memory_order_relaxed)) write(*log);
}

HostCapture::HostCapture(hostkit::TraceOptions trace, hostkit::EventLog* echo, bool strict) {
  {
    std::lock_guard<std::mutex> lock(echo_mutex);
    echo_log = echo;
  }
  standin::DisarmFault();
  standin::SetStrictMode(strict);
  standin::SetTraceSink(
      [](int32_t level, const std::u16string& module, const std::u16string& text) {
        if (current_events != nullptr && current_trace) {
          current_events->trace.push_back(hostkit::EventLog::TraceMembers(level, module, text));
        }
        // Checked before `Echo` is called, to spare building the std::function when nobody
        // listens.
        if (EchoWanted()) Echo([&](hostkit::EventLog& log) { log.Trace(level, module, text); });
      });
  standin::SetFailureSink([](int32_t level, QVERR::Error* error, const std::u16string& module,
                             const std::string& file, int32_t line) {
    if (current_events != nullptr) {
      current_events->failures.push_back(
          hostkit::EventLog::FailureMembers(level, error, module, file, line));
    }
    if (EchoWanted()) Echo([&](hostkit::EventLog& log) { log.Failure(level, error, module, file, line); });
  });
  standin::SetFaultObserver([](uint64_t call, const char* operation) {
    if (current_events != nullptr) {
      current_events->faults.push_back(hostkit::EventLog::FaultMembers(call, operation));
    }
    if (EchoWanted()) Echo([&](hostkit::EventLog& log) { log.Fault(call, operation); });
  });
  hostkit::ApplyTraceState(trace);
}

HostCapture::~HostCapture() {
  // The host's defaults come back before the echo log is cleared. Taking the lock then waits for a
  // write in progress, so the borrowed log is no longer in use once this returns.
  hostkit::RestoreHostDefaults();
  std::lock_guard<std::mutex> lock(echo_mutex);
  echo_log = nullptr;
}

}  // namespace qvmail
