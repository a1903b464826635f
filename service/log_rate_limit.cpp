/*
 * Counts lines in a window that opens with an admitted line; those past the burst are tallied, and
 * the tally leaves with the next admitted line or through Flush, whichever comes first.
 */
#include "service/log_rate_limit.h"

namespace qvservice {

std::string LogRateLimit::Note() {
  std::string note =
      " (" + std::to_string(suppressed_) + " more like it suppressed before this one)";
  suppressed_ = 0;
  return note;
}

bool LogRateLimit::Admit(Clock::time_point now, std::string& note) {
  note.clear();
  if (written_ == 0 || now - started_ >= period_) {
    started_ = now;
    written_ = 0;
  }
  if (written_ >= burst_) {
    ++suppressed_;
    return false;
  }
  ++written_;
  if (suppressed_ != 0) note = Note();
  return true;
}

std::string LogRateLimit::Flush(Clock::time_point now) {
  if (suppressed_ == 0 || now - started_ < period_) return "";
  const std::string line = std::to_string(suppressed_) + " more lines like the last suppressed";
  suppressed_ = 0;
  // Zero makes the next Admit open a new period at its own time.
  written_ = 0;
  return line;
}

}  // namespace qvservice
