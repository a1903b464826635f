/*
 * Builds the report of one message as a JSON object, then turns that object into text. Keys come
 * out in the order they are assigned, because the object is an ordered_json, so moving an
 * assignment changes the line readers see. Keys that depend on the outcome are left out when there
 * is nothing to say, while others stay and hold null. No state is kept between calls.
 */
#include "qvmail/report.h"

#include "mail/verdict_action.h"

namespace qvmail_cmd {
namespace {

using json = nlohmann::ordered_json;

// Only an absent text becomes null; a text that is present but empty stays "".
json Optional(const std::optional<std::string>& text) {
  return text ? json(*text) : json(nullptr);
}

}  // namespace

json ReportLine(const std::string& file, const qvmail::MessageOutcome& outcome,
                const std::optional<std::string>* written) {
  json line = json::object();
  line["file"] = file;
  // The pointer decides whether the key exists and the optional decides its value: nullptr gives
  // no "written" at all, a pointer to an empty optional gives "written": null.
  if (written != nullptr) line["written"] = Optional(*written);
  line["verdict"] = outcome.verdict;
  line["changed"] = outcome.changed;
  line["error"] = outcome.failed ? json(outcome.reason) : json(nullptr);
  line["old_subject"] = Optional(outcome.old_subject);
  line["new_subject"] = Optional(outcome.new_subject);
  line["structured"] = outcome.structured;
  if (!outcome.doubts.empty()) line["doubts"] = outcome.doubts;
  if (!outcome.broken_rule.empty()) line["broken_rule"] = outcome.broken_rule;
  if (const std::vector<std::string> reasons = qvmail::IncompleteReasons(outcome); !reasons.empty()) {
    line["incomplete"] = reasons;
  }
  json parts = json::array();
  for (size_t p = 0; p < outcome.parts.size(); ++p) {
    const qvmail::PartOutcome& part = outcome.parts[p];
    json entry = json::object();
    // Parts are numbered from 1, so the first element, p = 0, is reported as part 1.
    entry["part"] = p + 1;
    entry["content_type"] = part.content_type;
    entry["file_name"] = part.file_name;
    entry["size"] = part.size;
    entry["stripped"] = part.stripped;
    json objects = json::array();
    for (const qvmail::ScannedObject& object : part.objects) {
      json described = json::object();
      described["name"] = object.name;
      described["status"] = static_cast<int32_t>(object.status);
      described["detections"] = object.detections;
      if (!object.incomplete.empty()) described["incomplete"] = object.incomplete;
      objects.push_back(std::move(described));
    }
    entry["objects"] = std::move(objects);
    parts.push_back(std::move(entry));
  }
  line["parts"] = std::move(parts);
  json results = json::array();
  for (const qvmail::EntryResult& result : outcome.results) {
    json entry = json::object();
    entry["entry"] = "call";
    entry["part"] = result.part;
    // An entry holds either "code" or "thrown", never both: an empty `thrown` means the call
    // returned, and only then is its code worth reporting.
    if (result.thrown.empty()) {
      entry["code"] = result.code;
    } else {
      entry["thrown"] = result.thrown;
    }
    results.push_back(std::move(entry));
  }
  line["results"] = std::move(results);
  line["trace"] = outcome.events.trace;
  line["failures"] = outcome.events.failures;
  line["faults"] = outcome.events.faults;
  return line;
}

std::string FormatReportLine(const nlohmann::ordered_json& line) {
  // The indent of -1 keeps the object on one line, and line breaks inside texts are escaped, so
  // the one added here ends the record. The default error handler would throw on invalid UTF-8.
  return line.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace qvmail_cmd
