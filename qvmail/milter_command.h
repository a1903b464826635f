// `qvmail milter`: the milter service over the pipeline of `qvmail scan`.
#pragma once

#include "service/milter_service.h"
#include "service/service_options.h"
#include "qvmail/scan_command.h"
#include "qvmail/settings_reader.h"
#include "service/daemon_server.h"

namespace qvmail_cmd {

// Serves as a milter until SIGTERM or SIGINT, every message going through ProcessMessage with
// the engine, plug-in and options `qvmail scan` would use for `request` (its inputs, report,
// jobs and fail-open aside). `milter` takes the stripping, the size limit and the actions from
// `request`. In order: the socket opened (a live one refused), root given up for
// `service.user`, the engine loaded, then served; SIGHUP and every `service.self_check` seconds
// reload the engine when its database changed (SIGHUP: whether or not). SIGHUP first reads the
// settings again through `reread` (the configuration file and the skip rules); those of
// `ReadSettings::live` take effect for the messages that begin after it, a message in progress
// finishing with those it began with; any other setting changed is named in the log at warning
// as needing a restart and left as it was. A bad file (or skip-rules file) is logged at error
// ("FILE:LINE: ...") and changes nothing, the engine included. Logs as `service` says.
// Returns 0 after a clean stop, 1 when the listener failed, kExitUsage (one line on standard
// error) for a bad option, user, database, plug-in or socket, found before any message is served.
// With `scan`'s socket set, it serves the scan protocol of `qvmail daemon` there besides, with the
// same engine and plug-in (the milter's socket mode and group apply to it), and stops it with
// the milter.
int RunMilterCommand(const ScanRequest& request, qvmail::MilterOptions milter,
                     const qvservice::DaemonOptions& scan, const qvservice::ServiceOptions& service,
                     const SettingsReader& reread);


}  // namespace qvmail_cmd
