// The trace service: the trace state that IsTraceStarted answers from, and the sink that
// receives every formatted line.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "host/qvtrace.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"

namespace standin {
namespace {

// Keeps the trace settings, the line sink and the call recorder as function-local statics, each
// built on first use, and serves the tracing calls from them. Trace formats its line, offers it to
// the recorder if one is set and then hands it to the sink, or to stderr when no sink is set. The
// setters replace this process-wide state without a lock, so they must not run while another
// thread is tracing.
TraceState& TheTraceState() {
  static TraceState state;
  return state;
}

TraceSink& TheTraceSink() {
  static TraceSink sink;
  return sink;
}

CallRecorder& TheRecorder() {
  static CallRecorder recorder;
  return recorder;
}

std::atomic<bool> recording_on{false};

bool Recording() noexcept { return recording_on.load(std::memory_order_relaxed); }

void Record(const char* operation, std::u16string arguments) {
  RecordedCall call;
  call.operation = operation;
  call.arguments = std::move(arguments);
  const CallRecorder& recorder = TheRecorder();
  if (recorder) recorder(call);
}

// Level 3 from module M with the text "hi" gives "trace level 3 [M] hi" and a line end; a text
// that already ends in one gets no second.
void DefaultTraceSink(int32_t level, const std::u16string& module, const std::u16string& text) {
  std::string line = "trace level " + std::to_string(level) + " [" + qv::ToUtf8(module) + "] " +
                     qv::ToUtf8(text);
  if (line.empty() || line.back() != '\n') line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

void SetTraceState(TraceState state) { TheTraceState() = state; }
TraceState GetTraceState() { return TheTraceState(); }
void SetTraceSink(TraceSink sink) { TheTraceSink() = std::move(sink); }

void SetTraceCallRecorder(CallRecorder recorder) {
  recording_on.store(false, std::memory_order_relaxed);
  // Read before the move, since a moved-from recorder no longer tells reliably whether one was
  // given. An empty recorder leaves recording off.
  const bool on = static_cast<bool>(recorder);
  TheRecorder() = std::move(recorder);
  recording_on.store(on, std::memory_order_relaxed);
}

}  // namespace standin

namespace QVSTD {

void Trace(int32_t level, const char16_t* module, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  // Formatting and the sink may throw; catching inside the function lets va_end below run on every
  // path.
  try {
    std::u16string text;
    qv::AppendFormatV(text, format, args);
    const std::u16string module_text = module != nullptr ? module : u"";
    if (standin::Recording()) {
      std::u16string arguments;
      qv::AppendFormat(arguments, u"level %d %s: ", level, module_text.c_str());
      standin::Record("QVSTD::Trace", arguments + text);
    }
    const standin::TraceSink& sink = standin::TheTraceSink();
    if (sink) {
      sink(level, module_text, text);
    } else {
      standin::DefaultTraceSink(level, module_text, text);
    }
  } catch (...) {
    // A line that cannot be written is dropped: tracing never fails the tracer.
  }
  va_end(args);
}

bool IsTraceStarted(int32_t* level) {
  if (standin::Recording()) standin::Record("QVSTD::IsTraceStarted", std::u16string());
  const standin::TraceState& state = standin::TheTraceState();
  // With write_level off the caller's variable keeps its old value even when tracing is started,
  // so callers must set it beforehand.
  if (state.write_level && level != nullptr) *level = state.level;
  return state.started;
}

}  // namespace QVSTD
