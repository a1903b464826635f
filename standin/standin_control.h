// The stand-in host's controls, for host programs and tests: the live-object audit, fault
// injection, the trace settings and the sinks that receive trace lines and failure reports.
//
// These are process-wide: the plug-in and every host program link the same shared qvcp and
// qvtrace, so there is one audit, one fault plan and one pair of sinks per process. Set them up
// before the calls they govern; they are not meant to be changed while another thread calls the
// host. The audit counters themselves may be read and moved from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "host/host_export.h"
#include "host/qverr.h"

namespace standin {

// ---- Live-object audit (qvcp) ----

// Counted host objects alive right now. Every object made by the host counts from its creation
// to its last Release.
struct LiveCounts {
  int64_t factories = 0;
  int64_t values = 0;
  int64_t errors = 0;
  bool operator==(const LiveCounts& other) const {
    return factories == other.factories && values == other.values && errors == other.errors;
  }
  bool AllZero() const { return factories == 0 && values == 0 && errors == 0; }
};
QVCP_API LiveCounts GetLiveCounts();

// ---- Fault injection (qvcp) ----
//
// Every operation of factories, values, arrays and nodes, and QVPAR_CreateValuesFactory, is a
// counted call (AddRef and Release are not). Calls are numbered from 1 since the last
// ResetCallCount or ArmFault.

enum class FaultKind {
  kHostError,     // a QVERR::Error* of module "QVPAR", code 1048, naming the operation
  kNullError,     // a null QVERR::Error*
  kBadAlloc,      // std::bad_alloc
  kStdException,  // std::runtime_error naming the operation
};
enum class FaultMode {
  kOnce,  // only call N fails
  kFrom,  // call N and every later call fail
};

// Restarts the call numbering at 0 and disarms any fault.
QVCP_API void ResetCallCount();
// Counted calls since the last reset (or arm).
QVCP_API uint64_t GetCallCount();
// Restarts the numbering and arms: call number `call` (1-based) throws `kind`, and with kFrom
// every later call too. `call` 0 arms nothing.
QVCP_API void ArmFault(uint64_t call, FaultMode mode, FaultKind kind);
QVCP_API void DisarmFault();

// What the fault plan did since it was armed.
struct FaultReport {
  bool fired = false;
  uint64_t first_call = 0;        // number of the first call that failed
  std::string first_operation;    // e.g. "ParamNode::LookupValue"
  uint64_t times = 0;             // how many calls failed
};
QVCP_API FaultReport GetFaultReport();

// Called each time an injected fault fires, before it is thrown. Empty by default.
using FaultObserver = std::function<void(uint64_t call, const char* operation)>;
QVCP_API void SetFaultObserver(FaultObserver observer);

// ---- Call recording (qvcp, qvtrace) ----
//
// Off by default. While a recorder is installed, every call into the host is handed to it first
// thing, before the call is counted, may fail or looks at its arguments: the counted calls
// (above), AddRef and Release of factories, values and errors (also the host's own, e.g. the
// AddRef of a value that LookupValue hands out), GetCode and GetMsg of errors,
// QVERR::SayFailure, QVERR_throwError and QVERR_CreateError (qvcp's recorder), and
// QVSTD::IsTraceStarted and QVSTD::Trace (qvtrace's recorder). Without a recorder a call pays
// one test of a flag. The recorder runs on the calling thread; it must not call the host.
struct RecordedCall {
  const char* operation = "";  // e.g. "ParamNode::LookupValue", "QVBase::Release"
  // The object called and an object passed as an argument (the value given to AddValue, the
  // error given to SayFailure), or 0 for none. An object is numbered on its first recorded call
  // and keeps its number for life; numbers are unique in the process.
  uint64_t object = 0;
  uint64_t argument_object = 0;
  // The other arguments as text: a name, "int32 5", "index 2", a formatted trace line, ...
  std::u16string arguments;
};
using CallRecorder = std::function<void(const RecordedCall& call)>;
// Installs `recorder` for qvcp's calls; an empty one turns recording off.
QVCP_API void SetCallRecorder(CallRecorder recorder);

// ---- Strict mode (qvcp) ----
//
// Off by default. Where the parameter service's contract leaves the host a choice, the
// stand-in normally makes the kind one; in strict mode it does only what the contract
// promises, so that a client that relies on more fails here instead of on another host:
// - An array element never stored reads as a new empty value on every GetAt, which the array
//   does not keep: it lives only as long as the reference the caller received.
// - A string value that was never given text gives a null text.
// - SetValue is accepted once per value, and only before the value is first stored in a
//   container; a bool accepts only 1 and 0. Anything else is refused with kCodeOutsideContract.
// - GetNames refuses a list that is not empty (kCodeOutsideContract).
// The switch applies to every call made after it; values made before it keep what they were.
QVCP_API void SetStrictMode(bool strict);
QVCP_API bool GetStrictMode();

// ---- Errors (qvcp) ----

// Codes of the host's own failures, all of module "QVPAR" (1043 is the interface's).
inline constexpr int32_t kCodeNamePresent = 1043;     // AddValue: the name is present
inline constexpr int32_t kCodeNameNotFound = 1045;    // GetValue, ReplaceValue: no such name
inline constexpr int32_t kCodeIndexOutOfRange = 1046; // GetAt, SetAt: index outside the array
inline constexpr int32_t kCodeWrongKind = 1047;       // SetValue, GetValue of another kind
inline constexpr int32_t kCodeInjectedFault = 1048;   // FaultKind::kHostError
inline constexpr int32_t kCodeArraySizeRefused = 1049;  // SetSize below 0 or above kMaxArraySize
inline constexpr int32_t kCodeNullArgument = 1050;    // a null name, text, value or out argument
inline constexpr int32_t kCodeOutsideContract = 1051; // strict mode: a call the contract rules out
// The largest count SetSize accepts.
inline constexpr int32_t kMaxArraySize = 1000000;


// What a host error carries. `has_arg` is false when the error was made without argument text.
struct ErrorInfo {
  std::u16string module;
  int32_t code = 0;
  std::string file;
  int32_t line = 0;
  bool has_arg = false;
  std::u16string arg;
  std::u16string text;  // GetMsg
};
// Describes an error made by this host. `error` must not be null.
QVCP_API ErrorInfo DescribeError(QVERR::Error* error);

// ---- Failure reports (qvcp) ----

// Receives every QVERR::SayFailure. `error` is borrowed for the call and may be null.
using FailureSink = std::function<void(int32_t level, QVERR::Error* error,
                                       const std::u16string& module, const std::string& file,
                                       int32_t line)>;
// Installs `sink`; an empty one restores the default, which writes a readable line to
// standard error.
QVCP_API void SetFailureSink(FailureSink sink);

}  // namespace standin

namespace standin {

// ---- Trace (qvtrace) ----

// Whether tracing is started and what IsTraceStarted tells. With `write_level` false the host
// answers "started" without writing the level. Default: not started, level 0.
struct TraceState {
  bool started = false;
  int32_t level = 0;
  bool write_level = true;
};
QVTRACE_API void SetTraceState(TraceState state);
QVTRACE_API TraceState GetTraceState();

// Installs `recorder` for qvtrace's calls (see SetCallRecorder); an empty one turns it off.
QVTRACE_API void SetTraceCallRecorder(CallRecorder recorder);

// Receives every formatted trace line (the text includes its line break, as formatted).
using TraceSink =
    std::function<void(int32_t level, const std::u16string& module, const std::u16string& text)>;
// Installs `sink`; an empty one restores the default, which writes a readable line to
// standard error.
QVTRACE_API void SetTraceSink(TraceSink sink);

}  // namespace standin
