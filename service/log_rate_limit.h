// A limit on how often one kind of log line is written, so that a flood of refused connections
// cannot flood the log: at most `burst` lines in each `period`; the rest are counted, and the
// count is said once the period is over (on the next line, or by Flush).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace qvservice {

class LogRateLimit final {
 public:
  using Clock = std::chrono::steady_clock;

  LogRateLimit(uint32_t burst, Clock::duration period) : burst_(burst), period_(period) {}

  // Whether a line may be written at `now`. When it may and lines were suppressed before it,
  // `note` is set to what to add to it (" (N more like it suppressed)"); else it is cleared.
  // Not thread-safe.
  bool Admit(Clock::time_point now, std::string& note);

  // Once a period with suppressed lines is over: returns a line saying how many were
  // suppressed ("N more lines like the last suppressed"), and starts counting again; else "".
  std::string Flush(Clock::time_point now);

 private:
  std::string Note();

  uint32_t burst_;
  Clock::duration period_;
  Clock::time_point started_{};
  uint32_t written_ = 0;
  uint64_t suppressed_ = 0;
};

}  // namespace qvservice
