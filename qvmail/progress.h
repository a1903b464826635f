// The batch run's progress bar and closing summary on standard error.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace qvmail_cmd {

// Counts finished messages; thread-safe. With `shown` false it only counts.
class Progress final {
 public:
  Progress(size_t total, bool shown);

  // One message finished with `verdict` ("failed" for a failure).
  void Finished(const std::string& verdict);
  // Clears the bar and writes the summary line: messages, by verdict, failures, messages per
  // second. Call once, after the last Finished.
  void Summarise();

 private:
  void Draw();  // under mutex_

  const size_t total_;
  const bool shown_;
  const std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point drawn_;
  std::mutex mutex_;
  size_t done_ = 0;
  std::map<std::string, size_t> by_verdict_;
};

}  // namespace qvmail_cmd
