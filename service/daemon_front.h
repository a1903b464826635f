// The scan daemon, a front end of the service core: the scan protocol's server
// (daemon_server.h) answering each request kind through ServiceCore.
#pragma once

#include "service/daemon_server.h"
#include "service/service_core.h"
#include "service/service_options.h"

namespace qvservice {

// Serves the scan protocol until SIGTERM or SIGINT, every message through the pipeline `run`
// sets up. SIGHUP reads the settings again through `reread`: its live ones (FreshSettings::live:
// --add-header, --strip-infected, --max-message-size are those the core takes up) take
// effect for the requests taken after it, a request in flight finishing with those it began
// with; any other setting changed is named in the log at warning as needing a restart; a bad
// file is logged at error ("FILE:LINE: ...") and changes nothing, the engine included; then the
// engine reloads. `service` is where the log goes, the user to run as once the socket is open,
// and the interval of the database check, as for the milter. `serialise`: messages one at a
// time. Returns 0 after a clean stop, kServiceRefused (one line on standard error) for a bad
// option, database, plug-in or socket, found before anything is served; a set-up failure's
// status is `run`'s.
int ServeDaemon(const DaemonOptions& daemon, const ServiceOptions& service, bool serialise,
                const PipelineRunner& run, const FreshSettingsReader& reread,
                const FilterShape& shape);

}  // namespace qvservice
