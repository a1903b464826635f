/*
 * Turns what happens during a command into events, each built in two forms: a JSON object whose
 * members keep their insertion order, and one readable line. Trace, Failure, Fault, Result, Thrown
 * and Audit pass both to Emit, which writes the JSON to the log's file or, without a file, the
 * readable line to standard error. Host errors go through DescribeError first, and its JSON also
 * feeds the readable text. The state that changes is the first write error, kept by Emit.
 */
#include "hostkit/events.h"

#include <cerrno>

#include "runtime/wide.h"

namespace hostkit {
namespace {

using json = nlohmann::ordered_json;

std::string WithoutLineBreak(std::string text) {
  // Emit ends the line itself, so a text with its own newline would leave a blank line. One
  // newline at most is dropped; the JSON form keeps the text whole.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Readable(const json& error) {
  if (error.is_null()) return "no error";
  return error["text"].get<std::string>() + " (raised at " + error["file"].get<std::string>() +
         ":" + std::to_string(error["line"].get<int32_t>()) + ")";
}

}  // namespace

json EventLog::DescribeError(QVERR::Error* error) {
  if (error == nullptr) return nullptr;
  const standin::ErrorInfo info = standin::DescribeError(error);
  json described = json::object();
  described["module"] = qv::ToUtf8(info.module);
  described["code"] = info.code;
  described["file"] = info.file;
  described["line"] = info.line;
  // JSON null marks an absent argument, so that it differs from one that is present but empty.
  described["arg"] = info.has_arg ? json(qv::ToUtf8(info.arg)) : json(nullptr);
  described["text"] = qv::ToUtf8(info.text);
  return described;
}

json EventLog::TraceMembers(int32_t level, const std::u16string& module,
                           const std::u16string& text) {
  json members = json::object();
  members["level"] = level;
  members["module"] = qv::ToUtf8(module);
  members["text"] = qv::ToUtf8(text);
  return members;
}

json EventLog::FailureMembers(int32_t level, QVERR::Error* error, const std::u16string& module,
                              const std::string& file, int32_t line) {
  json members = json::object();
  members["level"] = level;
  members["module"] = qv::ToUtf8(module);
  members["file"] = file;
  members["line"] = line;
  members["error"] = DescribeError(error);
  return members;
}

json EventLog::FaultMembers(uint64_t call, const char* operation) {
  json members = json::object();
  members["call"] = call;
  // A string cannot be built from a null pointer, and Fault reads this member back as a string.
  members["operation"] = operation != nullptr ? operation : "";
  return members;
}

void EventLog::Trace(int32_t level, const std::u16string& module, const std::u16string& text) {
  json event = {{"event", "trace"}};
  event.update(TraceMembers(level, module, text));
  Emit(event, "trace " + std::to_string(level) + " " + event["module"].get<std::string>() +
                  ": " + WithoutLineBreak(event["text"].get<std::string>()));
}

void EventLog::Failure(int32_t level, QVERR::Error* error, const std::u16string& module,
                       const std::string& file, int32_t line) {
  json event = {{"event", "failure"}};
  event.update(FailureMembers(level, error, module, file, line));
  Emit(event, "failure " + std::to_string(level) + " " + event["module"].get<std::string>() +
                  " at " + file + ":" + std::to_string(line) + ": " + Readable(event["error"]));
}

void EventLog::Fault(uint64_t call, const char* operation) {
  json event = {{"event", "fault"}};
  event.update(FaultMembers(call, operation));
  Emit(event, "fault: injected at call " + std::to_string(call) + ", " +
                  event["operation"].get<std::string>());
}

void EventLog::Result(const char* entry, int32_t code) {
  json event = json::object();
  event["event"] = "result";
  event["entry"] = entry;
  event["code"] = code;
  Emit(event, std::string("result of ") + entry + ": " + std::to_string(code));
}

void EventLog::Thrown(QVERR::Error* error, const char* what, const char* entry) {
  json event = json::object();
  event["event"] = "thrown";
  if (entry != nullptr) event["entry"] = entry;
  // With `what` set, "error" is null and `error` is not looked at. A null host error gives null
  // too, but then the event has no "what" member.
  event["error"] = what == nullptr ? DescribeError(error) : json(nullptr);
  if (what != nullptr) event["what"] = what;
  Emit(event, std::string("thrown") + (entry != nullptr ? std::string(" by ") + entry : "") +
                  ": " + (what != nullptr ? std::string(what) : Readable(event["error"])));
}

void EventLog::Audit(const standin::LiveCounts& counts) {
  json event = json::object();
  event["event"] = "audit";
  event["factories"] = counts.factories;
  event["values"] = counts.values;
  event["errors"] = counts.errors;
  Emit(event, "audit: factories " + std::to_string(counts.factories) + ", values " +
                  std::to_string(counts.values) + ", errors " + std::to_string(counts.errors) +
                  (counts.AllZero() ? "" : " alive"));
}

void EventLog::Emit(const json& event, const std::string& readable) {
  std::FILE* stream = file_ != nullptr ? file_ : stderr;
  const std::string line = (file_ != nullptr ? event.dump() : readable) + "\n";
  // Cleared so that an errno left by earlier code is not recorded as this write's.
  errno = 0;
  const bool written = std::fwrite(line.data(), 1, line.size(), stream) == line.size();
  const bool flushed = std::fflush(stream) == 0;
  if ((!written || !flushed || std::ferror(stream) != 0) && write_error_ == 0) {
    // EIO fills in when the library set no errno, because 0 here means that nothing failed. Later
    // failures do not overwrite the first.
    write_error_ = errno != 0 ? errno : EIO;
  }
}

}  // namespace hostkit
