// `qvmail milter` and `qvmail daemon`: the command line's side of the two services, whose
// bodies are the service core's front ends (service/milter_front.h, service/daemon_front.h).
#pragma once

#include "qvmail/scan_command.h"
#include "qvmail/settings_reader.h"
#include "service/daemon_server.h"
#include "service/milter_service.h"
#include "service/service_options.h"

namespace qvmail_cmd {

// `milter` with what it takes from `request`, the pipeline's settings it shares: the stripping, the
// size limit, the verdict field and the actions. As the milter serves with them and as
// `qvmail check` checks them.
qvmail::MilterOptions MilterWithRequest(qvmail::MilterOptions milter, const ScanRequest& request);

// qvservice::ServeMilter over the pipeline `qvmail scan` would use for `request` (its inputs,
// report, jobs and fail-open aside); `milter` takes the stripping, the size limit, the verdict
// field and the actions from `request`. SIGHUP reads the settings again through `reread`.
int RunMilterCommand(const ScanRequest& request, qvmail::MilterOptions milter,
                     const qvservice::DaemonOptions& scan, const qvservice::ServiceOptions& service,
                     const SettingsReader& reread);

// qvservice::ServeDaemon over the pipeline `qvmail scan` would use for `request`. SIGHUP reads
// the settings again through `reread`.
int RunDaemonCommand(const ScanRequest& request, const qvservice::DaemonOptions& daemon,
                     const qvservice::ServiceOptions& service, const SettingsReader& reread);

}  // namespace qvmail_cmd
