// The report: one JSON object per message, on a line of its own.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "mail/pipeline.h"

namespace qvmail_cmd {

// The message's report: "file", "written" (only when `written` is given: where the new version
// was put, or null when none was), "verdict", "changed", "error" (null, or the reason it failed),
// "old_subject" and "new_subject" (null when none), "structured", "doubts" (why the message was
// read a second time; only when it was), "incomplete" (why objects could not be scanned fully,
// each reason once: qvmail::IncompleteReasons; only when any was not), "parts" (each with "part",
// "content_type", "file_name", "size", "stripped", and "objects", each with "name", "status",
// "detections" and, when it could not be scanned fully, "incomplete"), "results" (the call
// entry's code per part, or what it threw), "trace", "failures" and "faults" (the host's events
// while the plug-in ran on this message).
nlohmann::ordered_json ReportLine(const std::string& file, const qvmail::MessageOutcome& outcome,
                                  const std::optional<std::string>* written = nullptr);

// The line as written: compact JSON and a line break. Texts from a message may hold any bytes;
// invalid UTF-8 is written as U+FFFD.
std::string FormatReportLine(const nlohmann::ordered_json& line);

}  // namespace qvmail_cmd
