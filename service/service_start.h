// What a service (the milter, the scan daemon) does on its way to serving: its sockets opened as
// the user it started as, root given up for the user it serves as, and what it says then.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "service/engine_holder.h"
#include "service/privileges.h"
#include "service/service_log.h"

namespace qvservice {

// Looks up the user called `user` (none when empty), runs `open` (the service opens its sockets
// there, as the user it started as), then changes to that user. Returns the user changed to,
// nullopt when `user` is empty. An unknown user is refused before `open` runs, so nothing is
// opened. Throws what `open` throws, and PrivilegeError for an unknown user or a failed change
// (the process may then be part-way and must stop).
std::optional<ServiceUser> OpenThenChangeUser(const std::string& user,
                                              const std::function<void()>& open);

// Logs the user the service changed to, or warns that it still runs as root.
void LogRunningUser(ServiceLog& log, const std::optional<ServiceUser>& user);

// A sink that writes each line at its priority to `log`, which must outlive the sink.
LogSink LogSinkOf(ServiceLog& log);

}  // namespace qvservice
