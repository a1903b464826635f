/*
 * Turns each call reported by the two host recorders into one line of text, with object identities
 * replaced by small numbers.
 */
#include "tests/support/call_log.h"

#include "runtime/wide.h"

namespace qvtest {

CallLog::CallLog() {
  standin::SetCallRecorder([this](const standin::RecordedCall& call) { Add(call); });
  standin::SetTraceCallRecorder([this](const standin::RecordedCall& call) { Add(call); });
}

CallLog::~CallLog() {
  standin::SetCallRecorder(nullptr);
  standin::SetTraceCallRecorder(nullptr);
}

void CallLog::Clear() {
  lines_.clear();
  numbers_.clear();
}

std::string CallLog::Number(uint64_t object) {
  // emplace keeps an existing entry, so an object seen again keeps its number. The first object
  // gets 0 + 1 = 1, the next new one 2.
  const auto found = numbers_.emplace(object, numbers_.size() + 1).first;
  return "#" + std::to_string(found->second);
}

void CallLog::Add(const standin::RecordedCall& call) {
  std::string line = call.operation;
  // The called object is numbered before the argument object; 0 stands for no object and uses up
  // no number.
  if (call.object != 0) line += " " + Number(call.object);
  if (!call.arguments.empty()) line += " " + qv::ToUtf8(call.arguments);
  if (call.argument_object != 0) line += " " + Number(call.argument_object);
  lines_.push_back(std::move(line));
}

}  // namespace qvtest
