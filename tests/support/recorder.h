// Recording of what the stand-in host receives, for tests: trace lines and failure reports.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "standin/standin_control.h"

namespace qvtest {

struct TraceEvent {
  int32_t level = 0;
  std::string module;  // UTF-8
  std::string text;    // UTF-8, as formatted (line break included)
  std::u16string text16;
};

struct FailureEvent {
  int32_t level = 0;
  std::string module;  // UTF-8
  std::string file;
  int32_t line = 0;
  bool has_error = false;
  standin::ErrorInfo error;  // meaningful when has_error
  // "no error", or the error's module, code and argument: "QVPAR 1043 \"Name\"" (the argument
  // part only when it has one).
  std::string error_text;
};

// Installs trace and failure sinks that record every event in order, for its lifetime; the
// default sinks come back when it is destroyed. One at a time.
class Recorder final {
 public:
  Recorder();
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  const std::vector<TraceEvent>& traces() const { return traces_; }
  const std::vector<FailureEvent>& failures() const { return failures_; }
  // The texts of the trace lines, in order.
  std::vector<std::string> trace_texts() const {
    std::vector<std::string> texts;
    for (const auto& trace : traces_) texts.push_back(trace.text);
    return texts;
  }
  void Clear() {
    traces_.clear();
    failures_.clear();
  }

 private:
  std::vector<TraceEvent> traces_;
  std::vector<FailureEvent> failures_;
};

// Trace settings.
void StartTrace(int32_t level);        // started, level written
void StartTraceLevelUnwritten();       // started, level left as the caller set it
void StopTrace(int32_t level = 0);     // not started

}  // namespace qvtest
