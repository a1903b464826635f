// `qvmail daemon`: the scan daemon over the pipeline of `qvmail scan`, and the scanner the
// milter uses when it serves the scan protocol besides (`qvmail milter --scan-socket`).
#pragma once

#include <mutex>

#include "qvmail/scan_command.h"
#include "service/daemon_server.h"
#include "service/service_options.h"

namespace qvmail_cmd {

// Serves the scan protocol until SIGTERM or SIGINT (SIGHUP reloads the engine), every message
// through ProcessMessage with the engine, plug-in and options `qvmail scan` would use for
// `request`. Returns 0 after a clean stop, kExitUsage (one line on standard error) for a bad
// option, database, plug-in or socket, found before anything is served.
// `service` is where the log goes, the user to run as once the socket is open, and the
// interval of the database check, as for the milter.
int RunDaemonCommand(const ScanRequest& request, const qvservice::DaemonOptions& daemon,
                     const qvservice::ServiceOptions& service);

// The scanner of the daemon over `pipeline`: each request's --add-header and --strip-infected
// add to the service's own (both verdict fields are set, each replacing forged copies), its
// size limit is the job's. With a fault planned (process-wide), messages go through one at a
// time under `one_at_a_time`. Each message's outcome is counted in `state`. All are borrowed.
qvservice::DaemonScanner PipelineScanner(const PipelineService& pipeline, bool serialise,
                                       std::mutex& one_at_a_time, qvservice::ServiceState& state);

}  // namespace qvmail_cmd
