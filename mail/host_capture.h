// What the host hears while messages go through the plug-in, message by message.
//
// The stand-in host has one trace sink, one failure sink and one fault observer per process.
// HostCapture installs them once; each forwards what arrives to the collector of the calling
// thread (CollectorScope), so that with many threads at work every trace line and failure
// report lands in the record of the message whose plug-in call produced it. Each event also
// goes, one at a time, to the optional echo log.
#pragma once

#include <functional>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostkit/events.h"
#include "hostkit/host_session.h"

namespace qvmail {

// The events of one message, each list in the order they came, each entry with the fields the
// event log gives that kind of event (trace: level, module, text; failure: level, module, file,
// line, error; fault: call, operation).
struct HostEvents {
  std::vector<nlohmann::ordered_json> trace;
  std::vector<nlohmann::ordered_json> failures;
  std::vector<nlohmann::ordered_json> faults;
};

// Makes `events` (borrowed, must outlive the scope) the calling thread's collector while it
// lives; the previous one is restored after. Events of threads without one reach only the
// echo log. Without `trace` the trace lines are not collected (events.trace stays empty);
// failure reports and faults always are.
class CollectorScope final {
 public:
  explicit CollectorScope(HostEvents& events, bool trace = true);
  ~CollectorScope();
  CollectorScope(const CollectorScope&) = delete;
  CollectorScope& operator=(const CollectorScope&) = delete;

 private:
  HostEvents* previous_;
  bool previous_trace_;
};

// Installs the forwarding sinks, the trace state and the stand-in's mode (strict when `strict`
// is set, see standin::SetStrictMode) while it lives and restores the host's defaults after.
// One per process, made before any thread calls the host and destroyed after the last. `echo`
// is borrowed (may be null) and must outlive it.
class HostCapture final {
 public:
  HostCapture(hostkit::TraceOptions trace, hostkit::EventLog* echo, bool strict = false);
  ~HostCapture();
  HostCapture(const HostCapture&) = delete;
  HostCapture& operator=(const HostCapture&) = delete;
};

// Runs `write` on the echo log, under the lock that keeps its lines whole; does nothing when
// no HostCapture with an echo log lives.
void Echo(const std::function<void(hostkit::EventLog&)>& write);

// Whether a HostCapture with an echo log lives, so that a caller can skip making what it would
// echo. Never throws.
bool EchoWanted() noexcept;

}  // namespace qvmail
