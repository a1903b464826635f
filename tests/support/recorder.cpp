/*
 * Copies what the host's trace and failure sinks receive into two lists, in order of arrival. The
 * sinks hold a pointer to the recorder, so the destructor takes them out before the lists go away.
 * Text is converted to UTF-8 on arrival, while trace lines also keep their UTF-16 form.
 */
#include "tests/support/recorder.h"

#include "runtime/wide.h"

namespace qvtest {

Recorder::Recorder() {
  standin::SetTraceSink(
      [this](int32_t level, const std::u16string& module, const std::u16string& text) {
        traces_.push_back(TraceEvent{level, qv::ToUtf8(module), qv::ToUtf8(text), text});
      });
  standin::SetFailureSink([this](int32_t level, QVERR::Error* error, const std::u16string& module,
                                 const std::string& file, int32_t line) {
    FailureEvent event;
    event.level = level;
    event.module = qv::ToUtf8(module);
    event.file = file;
    event.line = line;
    event.has_error = error != nullptr;
    if (error != nullptr) {
      // Everything needed is copied out during the sink call, so the recorder keeps no reference
      // to the error.
      event.error = standin::DescribeError(error);
      event.error_text = qv::ToUtf8(event.error.module) + " " + std::to_string(event.error.code);
      if (event.error.has_arg) event.error_text += " \"" + qv::ToUtf8(event.error.arg) + "\"";
    } else {
      event.error_text = "no error";
    }
    failures_.push_back(std::move(event));
  });
}

Recorder::~Recorder() {
  standin::SetTraceSink(nullptr);
  standin::SetFailureSink(nullptr);
}

void StartTrace(int32_t level) { standin::SetTraceState(standin::TraceState{true, level, true}); }
// The false flag keeps the 99 from being written to the caller's level.
void StartTraceLevelUnwritten() { standin::SetTraceState(standin::TraceState{true, 99, false}); }
void StopTrace(int32_t level) { standin::SetTraceState(standin::TraceState{false, level, true}); }

}  // namespace qvtest
