/*
 * Carries one optional user through the start: OpenThenChangeUser resolves it, opens, drops
 * privileges and returns it, and LogRunningUser reads it to choose its line.
 */
#include "service/service_start.h"

namespace qvservice {

std::optional<ServiceUser> OpenThenChangeUser(const std::string& user,
                                              const std::function<void()>& open) {
  std::optional<ServiceUser> changed;
  if (!user.empty()) changed = LookUpUser(user);
  open();
  if (changed) DropPrivileges(*changed);
  return changed;
}

// With no user and no root rights, nothing is logged.
void LogRunningUser(ServiceLog& log, const std::optional<ServiceUser>& user) {
  if (user) {
    log.Info("running as user " + user->name);
  } else if (RunningAsRoot()) {
    log.Warning("running as root: give --user NAME to run as that user once the socket is open");
  }
}

LogSink LogSinkOf(ServiceLog& log) {
  return [&log](LogPriority priority, std::string_view line) { log.Write(priority, line); };
}

}  // namespace qvservice
