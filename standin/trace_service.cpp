// The trace service: the trace state that IsTraceStarted answers from, and the sink that
// receives every formatted line.
#include <cstdarg>
#include <cstdio>
#include <string>
#include <utility>

#include "host/qvtrace.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"

namespace standin {
namespace {

TraceState& TheTraceState() {
  static TraceState state;
  return state;
}

TraceSink& TheTraceSink() {
  static TraceSink sink;
  return sink;
}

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

}  // namespace standin

namespace QVSTD {

void Trace(int32_t level, const char16_t* module, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  try {
    std::u16string text;
    qv::AppendFormatV(text, format, args);
    const std::u16string module_text = module != nullptr ? module : u"";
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
  const standin::TraceState& state = standin::TheTraceState();
  if (state.write_level && level != nullptr) *level = state.level;
  return state.started;
}

}  // namespace QVSTD
