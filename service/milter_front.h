// The milter, a front end of the service core: the libmilter listener (milter_service.h) over
// ServiceCore's Scan, with the scan protocol served beside it on request.
#pragma once

#include "service/daemon_server.h"
#include "service/milter_service.h"
#include "service/service_core.h"
#include "service/service_options.h"

namespace qvservice {

// Serves as a milter until SIGTERM or SIGINT, every message through the pipeline `run` sets up
// (`milter` holds what the milter takes of it: the stripping, the size limit, the verdict field
// and the actions). In order: the socket opened (a live one refused), root given up for
// `service.user`, the pipeline set up, then served; SIGHUP and every `service.self_check`
// seconds reload the engine when its database changed (SIGHUP: whether or not). SIGHUP first
// reads the settings again through `reread`; its live ones (FreshSettings::live) take effect
// for the messages that begin after it, a message in progress finishing with those it began with; any
// other setting changed is named in the log at warning as needing a restart and left as it was.
// A bad file (or skip-rules file) is logged at error ("FILE:LINE: ...") and changes nothing,
// the engine included. Logs as `service` says. With `scan`'s socket set, it serves the scan
// protocol there besides with the same core (the milter's socket mode and group apply to it;
// its size limit is the milter's, reloaded with it). `serialise`: messages one at a time.
// Returns 0 after a clean stop, 1 when the listener failed, kServiceRefused (one line on
// standard error) for a bad option, user, database, plug-in or socket, found before any message
// is served; a set-up failure's status is `run`'s.
int ServeMilter(const qvmail::MilterOptions& milter, const DaemonOptions& scan,
                const ServiceOptions& service, bool serialise, const PipelineRunner& run,
                const FreshSettingsReader& reread, const FilterShape& shape);

}  // namespace qvservice
