// Where libclamav's messages go. The library has one message callback for the whole process;
// it hands the callback the context of the scan running on the calling thread, or null outside
// a scan. Internal to the scan engine.
//
// A message with a scan context goes to that scan's log. One without goes to the log of the
// LoadRoute living on the calling thread (loading, compiling and freeing an engine), else to
// the process's current engine log (SetProcessLog), else to standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "mail/scan_engine.h"

namespace qvmail {

class ScanObjects;

// What a scan hands libclamav as its callback context; both the scan callbacks and the message
// callback read it. Borrowed for the scan's duration.
struct ScanContext {
  const EngineLog* log;  // may hold no target
  ScanObjects* objects;
  uint64_t max_file_size;  // the engine's limit, for archive entries the engine skips silently
  bool out_of_memory;    // a callback ran out of memory; the scan then throws std::bad_alloc
};

// Installs the message callback once per process; to be called before cl_init.
void InstallEngineMessages();

// The log for messages without a scan context from any thread; null clears it. Thread-safe.
void SetProcessLog(std::shared_ptr<const EngineLog> log);
// Clears the process log if it is still `log`.
void ClearProcessLog(const EngineLog* log);

// Routes this thread's context-less messages to `log` while it lives, and remembers the last
// error message, for an EngineError's one line.
class LoadRoute final {
 public:
  explicit LoadRoute(const EngineLog* log);
  ~LoadRoute();
  LoadRoute(const LoadRoute&) = delete;
  LoadRoute& operator=(const LoadRoute&) = delete;

  // The last error message while this route lived, without the library's prefix; may be empty.
  const std::string& last_error() const noexcept { return last_error_; }
  const EngineLog* log() const noexcept { return log_; }
  void NoteError(std::string text) { last_error_ = std::move(text); }

 private:
  const EngineLog* log_;
  LoadRoute* previous_;
  std::string last_error_;
};

}  // namespace qvmail
