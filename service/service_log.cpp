/*
 * Sends log lines to syslog over a Unix datagram socket, or writes them to standard error. Write
 * escapes the line, tries SendToSyslog when that is the target, and falls back to WriteToStderr;
 * WriteToSyslogOnly has no fallback. The connection is made at the first send and kept in socket_,
 * which mutex_ guards.
 */
#include "service/service_log.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "runtime/printable.h"

namespace qvservice {
namespace {

int SyslogSeverity(LogPriority priority) {
  switch (priority) {
    case LogPriority::kInfo:
      return LOG_INFO;
    case LogPriority::kWarning:
      return LOG_WARNING;
    case LogPriority::kError:
      return LOG_ERR;
  }
  return LOG_ERR;
}

// "Mmm dd hh:mm:ss", local time, as syslog daemons expect it.
std::string Timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  // %e pads the day with a space, not a zero: the fifth of March gives "Mar  5 07:08:09" in the C
  // locale.
  const size_t length = std::strftime(text, sizeof text, "%b %e %T", &local);
  return std::string(text, length);
}

int ConnectDatagram(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that fills sun_path is refused rather than cut, so the zeroed address always keeps a
  // terminating NUL after the copied bytes.
  if (path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, path.data(), path.size());
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<int> SyslogFacility(std::string_view name) {
  static const std::pair<std::string_view, int> kFacilities[] = {
      {"mail", LOG_MAIL},     {"daemon", LOG_DAEMON}, {"user", LOG_USER},
      {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
      {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
      {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7}};
  for (const auto& [known, code] : kFacilities) {
    if (name == known) return code;
  }
  return std::nullopt;
}

ServiceLog::ServiceLog(LogOptions options) : options_(std::move(options)) {}

ServiceLog::~ServiceLog() {
  if (socket_ >= 0) close(socket_);
}

void ServiceLog::Write(LogPriority priority, std::string_view text) {
  const std::string line = qv::PrintableLine(text);
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.target == LogTarget::kSyslog && SendToSyslog(priority, line)) return;
  WriteToStderr(line);
}

bool ServiceLog::WriteToSyslogOnly(LogPriority priority, std::string_view text) {
  if (options_.target != LogTarget::kSyslog) return false;
  const std::string line = qv::PrintableLine(text);
  std::lock_guard<std::mutex> lock(mutex_);
  return SendToSyslog(priority, line);
}

// Call with mutex_ held: it may close and replace socket_.
bool ServiceLog::SendToSyslog(LogPriority priority, const std::string& line) {
  // Facility codes leave the low three bits free for the severity, so the two are simply ORed:
  // LOG_MAIL (16) with LOG_WARNING (4) gives "<20>".
  const std::string datagram = "<" + std::to_string(options_.facility | SyslogSeverity(priority)) +
                               ">" + Timestamp() + " " + options_.ident + "[" +
                               std::to_string(getpid()) + "]: " + line;
  // A syslog daemon restarted since the last line has a new socket: connect again once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (socket_ < 0) socket_ = ConnectDatagram(options_.socket);
    if (socket_ < 0) return false;
    if (send(socket_, datagram.data(), datagram.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(datagram.size())) {
      return true;
    }
    // Whatever made the send fail, the socket is dropped, so the second attempt, or the next line
    // after that, connects afresh.
    close(socket_);
    socket_ = -1;
  }
  return false;
}

void ServiceLog::WriteToStderr(const std::string& line) const {
  const std::string text = options_.prefix + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace qvservice
