// What a service (the milter, the scan daemon) says and hands on once its sockets are open and
// it runs as the user it serves as.
#pragma once

#include <optional>

#include "service/engine_holder.h"
#include "service/privileges.h"
#include "service/service_log.h"

namespace qvservice {

// Logs the user the service changed to, or warns that it still runs as root.
void LogRunningUser(ServiceLog& log, const std::optional<ServiceUser>& user);

// A sink that writes each line at its priority to `log`, which must outlive the sink.
LogSink LogSinkOf(ServiceLog& log);

}  // namespace qvservice
