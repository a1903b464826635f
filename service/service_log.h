// The log of a long-running service: one line per event, with a priority, to standard error or
// to syslog.
//
// Standard error: "<prefix><line>\n", the priority not shown. Syslog: one datagram per line in
// the traditional format ("<PRI>Mmm dd hh:mm:ss ident[pid]: line"), sent to the syslog socket
// (/dev/log unless told otherwise), the client written here rather than taken from the C
// library so that the socket can be named (a chroot, a container, a test's own listener). A
// line the socket does not take (no syslog daemon, a full buffer) goes to standard error
// instead, so that nothing is lost silently; the socket is tried again for the next line.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qvservice {

// What a line means to an operator: info for each message and each start, stop or reload;
// warning for a temporary failure, a failure of ours on a message, or a setting to look at;
// error for what stops the service from doing its work (a database that fails to load).
enum class LogPriority { kInfo, kWarning, kError };

enum class LogTarget { kStderr, kSyslog };

struct LogOptions {
  LogTarget target = LogTarget::kStderr;
  std::string prefix;               // standard error: put before each line ("qvmail milter: ")
  std::string ident = "qvmail";     // syslog: the program name each line carries
  int facility = 2 << 3;            // syslog: LOG_MAIL
  std::string socket = "/dev/log";  // syslog: the datagram socket of the syslog daemon
};

// The syslog facility code (LOG_MAIL, LOG_LOCAL0, ...) for its name: "mail", "daemon", "user",
// "local0" to "local7". Empty for any other name.
std::optional<int> SyslogFacility(std::string_view name);

// Thread-safe: lines from many threads at once are written whole, one at a time.
class ServiceLog final {
 public:
  explicit ServiceLog(LogOptions options);
  ~ServiceLog();
  ServiceLog(const ServiceLog&) = delete;
  ServiceLog& operator=(const ServiceLog&) = delete;

  // Writes `line` as one line: what would break or turn it escaped (qv::PrintableLine: a line
  // break as `\n`, U+202E as `\xe2\x80\xae`), so that a name from a message never splits a
  // line. Values from outside in `key=value` fields must come as qv::LogValue makes them, so
  // that none forges a field; their escapes are kept as they are. Never throws but
  // std::bad_alloc.
  void Write(LogPriority priority, std::string_view line);
  void Info(std::string_view line) { Write(LogPriority::kInfo, line); }
  void Warning(std::string_view line) { Write(LogPriority::kWarning, line); }
  void Error(std::string_view line) { Write(LogPriority::kError, line); }
  // Sends `line` to syslog alone, escaped as Write does, when the target is syslog: for a line
  // the caller has written to standard error itself. False when it was not sent (another
  // target, or the socket did not take it): then it is written nowhere.
  bool WriteToSyslogOnly(LogPriority priority, std::string_view line);

  const LogOptions& options() const noexcept { return options_; }

 private:
  bool SendToSyslog(LogPriority priority, const std::string& line);
  void WriteToStderr(const std::string& line) const;

  const LogOptions options_;
  std::mutex mutex_;
  int socket_ = -1;  // connected to options_.socket; -1 until a line is sent, or after a failure
};

}  // namespace qvservice
