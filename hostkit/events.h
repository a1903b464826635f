// The event log: what the host saw while a command ran, written as it happens.
//
// With a file, each event is one JSON object on a line of its own, flushed at once. Without
// one, each event is a readable line on standard error. Every write and flush is checked; a
// failure never throws (events are logged from inside the plug-in's calls) but is kept, for the
// program to report once the command is over. Events carry no pointer values and no
// paths but those the plug-in and the user gave, so that a run gives the same bytes on every
// machine.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "host/qverr.h"
#include "standin/standin_control.h"

namespace hostkit {

class EventLog final {
 public:
  // Writes JSON lines to `file` (borrowed, left open) when it is not null; readable lines to
  // standard error otherwise.
  explicit EventLog(std::FILE* file) : file_(file) {}

  void Trace(int32_t level, const std::u16string& module, const std::u16string& text);
  // `error` is borrowed and may be null.
  void Failure(int32_t level, QVERR::Error* error, const std::u16string& module,
               const std::string& file, int32_t line);
  void Fault(uint64_t call, const char* operation);
  // `entry` is "initialise", "call" or "deinitialise".
  void Result(const char* entry, int32_t code);
  // A failure that left an operation, or (with `entry` set) a plug-in entry: a host error
  // (`error` borrowed, may be null) when `what` is null, else an exception of another kind
  // described by `what`.
  void Thrown(QVERR::Error* error, const char* what, const char* entry);
  void Audit(const standin::LiveCounts& counts);

  // The JSON form of an error for events: null for a null error, else the object with
  // "module", "code", "file", "line", "arg" (null when none) and "text".
  static nlohmann::ordered_json DescribeError(QVERR::Error* error);
  // The members of a trace, failure or fault event in their order, without "event": what a
  // report of one message keeps of each. `error` is borrowed and may be null.
  static nlohmann::ordered_json TraceMembers(int32_t level, const std::u16string& module,
                                             const std::u16string& text);
  static nlohmann::ordered_json FailureMembers(int32_t level, QVERR::Error* error,
                                               const std::u16string& module,
                                               const std::string& file, int32_t line);
  static nlohmann::ordered_json FaultMembers(uint64_t call, const char* operation);

  // True while every event so far was written and flushed whole.
  bool Intact() const { return write_error_ == 0; }
  // The errno value of the first failed write or flush; 0 when none failed.
  int WriteError() const { return write_error_; }

 private:
  void Emit(const nlohmann::ordered_json& event, const std::string& readable);

  std::FILE* file_;
  int write_error_ = 0;
};

}  // namespace hostkit
