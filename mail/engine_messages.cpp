/*
 * Tidies each libclamav message into one line and hands it to a single destination, chosen in
 * OnMessage. LoadRoute objects form a per-thread stack through `previous_`, so they must be
 * destroyed on the thread that made them, in reverse order.
 */
#include "mail/engine_messages.h"

#include <clamav.h>

#include <cstdio>
#include <mutex>
#include <utility>

namespace qvmail {
namespace {

thread_local LoadRoute* current_route = nullptr;

std::mutex process_log_mutex;
std::shared_ptr<const EngineLog> process_log;

// One line: no trailing line break, inner line breaks and other controls as spaces.
std::string OneLine(const char* text) {
  std::string line = text != nullptr ? text : "";
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return line;
}

void Send(const EngineLog* log, const std::string& line) {
  // A null log and one without a target both mean silence; the line does not fall through to
  // another destination.
  if (log != nullptr && *log) (*log)(line);
}

void OnMessage(enum cl_msg severity, const char* full, const char* text, void* context) {
  const std::string line = OneLine(full);
  if (context != nullptr) {
    Send(static_cast<const ScanContext*>(context)->log, line);
    return;
  }
  if (LoadRoute* route = current_route) {
    if (severity == CL_MSG_ERROR) route->NoteError(OneLine(text));
    Send(route->log(), line);
    return;
  }
  // Copied under the lock but called outside it: the log stays alive if another thread replaces
  // it, and a log that itself calls SetProcessLog does not deadlock.
  std::shared_ptr<const EngineLog> log;
  {
    std::lock_guard<std::mutex> lock(process_log_mutex);
    log = process_log;
  }
  if (log) {
    Send(log.get(), line);
  } else {
    std::fprintf(stderr, "%s\n", line.c_str());
  }
}

}  // namespace

void InstallEngineMessages() {
  static std::once_flag once;
  std::call_once(once, [] { cl_set_clcb_msg(OnMessage); });
}

void SetProcessLog(std::shared_ptr<const EngineLog> log) {
  std::lock_guard<std::mutex> lock(process_log_mutex);
  process_log = std::move(log);
}

void ClearProcessLog(const EngineLog* log) {
  std::lock_guard<std::mutex> lock(process_log_mutex);
  // A newer log set in the meantime stays in place.
  if (process_log.get() == log) process_log.reset();
}

LoadRoute::LoadRoute(const EngineLog* log) : log_(log), previous_(current_route) {
  current_route = this;
}

LoadRoute::~LoadRoute() { current_route = previous_; }

}  // namespace qvmail
