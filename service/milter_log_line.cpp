/*
 * Builds the line by appending the fields in a fixed order to one string, each text value escaped
 * on its own before the separators are put around it.
 */
#include "service/milter_log_line.h"

#include "runtime/printable.h"

namespace qvmail {

std::string FormatMilterLogLine(const MilterLogLine& line) {
  std::string out = qv::Printable(line.queue_id.empty() ? "NOQUEUE" : line.queue_id) + ":";
  out += " client=" + qv::LogValue(line.client_name + "[" +
                                   (line.client_address.empty() ? "unknown" : line.client_address) +
                                   "]");
  out += " from=" + qv::LogValue(line.sender);
  out += " rcpts=" + std::to_string(line.recipients);
  out += " size=" + std::to_string(line.size);
  out += " verdict=" + (line.verdict.empty() ? std::string("-") : qv::LogValue(line.verdict));
  // The names are joined first and escaped as one value: A and B give "A,B", and an empty list
  // gives "-".
  std::string detections;
  for (const std::string& name : line.detections) {
    if (!detections.empty()) detections.push_back(',');
    detections += name;
  }
  out += " detections=" + (detections.empty() ? std::string("-") : qv::LogValue(detections));
  if (!line.reason.empty()) out += " reason=" + qv::LogValue(line.reason);
  out += " action=" + qv::LogValue(line.action);
  // Zero is a measured time and gives "time=0ms"; the default of -1 leaves the field out.
  if (line.milliseconds >= 0) out += " time=" + std::to_string(line.milliseconds) + "ms";
  return out;
}

}  // namespace qvmail
