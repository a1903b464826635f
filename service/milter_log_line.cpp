/*
 * Appends key=value pieces in a fixed order and copies the values unescaped, with placeholders for
 * an empty queue id, address, verdict or detection list.
 */
#include "service/milter_log_line.h"


namespace qvmail {

std::string FormatMilterLogLine(const MilterLogLine& line) {
  std::string out = (line.queue_id.empty() ? "NOQUEUE" : line.queue_id) + ":";
  out += " client=" + line.client_name + "[" +
         (line.client_address.empty() ? "unknown" : line.client_address) + "]";
  out += " from=" + line.sender;
  out += " rcpts=" + std::to_string(line.recipients);
  out += " size=" + std::to_string(line.size);
  out += " verdict=" + (line.verdict.empty() ? std::string("-") : line.verdict);
  std::string detections;
  for (const std::string& name : line.detections) {
    if (!detections.empty()) detections.push_back(',');
    detections += name;
  }
  out += " detections=" + (detections.empty() ? std::string("-") : detections);
  // Quoted because a reason can contain spaces, as "out of memory" does.
  if (!line.reason.empty()) out += " reason=\"" + line.reason + "\"";
  out += " action=" + line.action;
  // Zero is a real time, printed as "time=0ms" for a scan under one millisecond.
  if (line.milliseconds >= 0) out += " time=" + std::to_string(line.milliseconds) + "ms";
  return out;
}

}  // namespace qvmail
