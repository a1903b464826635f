/*
 * Runs the milter from the check of its options to a joined shutdown. ServeMilter builds the
 * servers inside front.OpenSockets, then ties them in front.Serve to one ServiceCore: the listener
 * scans through the core's scanner, while the scan protocol and the metrics use its handlers and
 * state. A reload runs as the step given to core.Run: NextSettings merges what was reread into
 * what is in force, and the result goes to the listener, then to the core. The servers outlive the
 * core, so their use of it must end before the serving lambda returns.
 */
#include "service/milter_front.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/metrics_server.h"
#include "service/service_front.h"

namespace qvservice {
namespace {

bool Live(const FreshSettings& fresh, const std::string& name) {
  return std::find(fresh.live.begin(), fresh.live.end(), name) != fresh.live.end();
}

bool Quarantines(const qvmail::VerdictActions& actions) {
  return actions.on_infected == qvmail::VerdictAction::kQuarantine ||
         actions.on_suspicious == qvmail::VerdictAction::kQuarantine;
}

// The settings `fresh` puts in force over `current` (those the service serves with; `started`:
// those it started with): its live settings, the rest kept. Names each restart-only setting
// changed in `restart`.
qvmail::MilterOptions NextSettings(const qvmail::MilterOptions& started,
                                   const qvmail::MilterOptions& current,
                                   const FreshSettings& fresh_read,
                                   std::vector<std::string>& restart) {
  const qvmail::MilterOptions& fresh = fresh_read.milter;
  // Starting from `current` keeps the fields not copied below, such as the socket or the verdict
  // field. A setting listed as live also needs its line here: without one it would be neither
  // applied nor named in `restart`.
  qvmail::MilterOptions next = current;
  next.actions = fresh.actions;
  next.on_failure = fresh.on_failure;
  next.on_oversize = fresh.on_oversize;
  next.max_size = fresh.max_size;
  next.skip_rules = fresh.skip_rules;
  next.outbound_authenticated = fresh.outbound_authenticated;
  next.outbound_networks = fresh.outbound_networks;
  next.on_outbound = fresh.on_outbound;
  for (const std::string& name : fresh_read.changed) {
    if (!Live(fresh_read, name)) restart.push_back(name);
  }
  // Quarantine is an action registered with the server when the service starts.
  if (!Quarantines(started.actions)) {
    // Puts back the action in force and reports the request: started with tag for both, a reload
    // that asks to quarantine infected mail stays at tag and adds "--on-infected quarantine". The
    // test above takes `started`, not `current`, so a service started with quarantine can drop it
    // at one reload and take it up again at a later one.
    const auto keep = [&](qvmail::VerdictAction& action, qvmail::VerdictAction before,
                          const char* name) {
      if (action != qvmail::VerdictAction::kQuarantine) return;
      action = before;
      restart.push_back(std::string(name) + " quarantine");
    };
    keep(next.actions.on_infected, current.actions.on_infected, "--on-infected");
    keep(next.actions.on_suspicious, current.actions.on_suspicious, "--on-suspicious");
  }
  return next;
}

}  // namespace

int ServeMilter(const qvmail::MilterOptions& milter, const DaemonOptions& scan,
                const ServiceOptions& service_options, bool serialise, const PipelineRunner& run,
                const FreshSettingsReader& reread, const FilterShape& shape) {
  ServiceFront front(service_options, "qvmail milter: ", "qvmail milter: ");
  try {
    // The listener's constructor makes this check too, but by then the metrics server would have
    // been built.
    qvmail::CheckMilterOptions(milter);
  } catch (const qvmail::MilterError& error) {
    return front.Refuse(error.what());
  }
  std::optional<qvmail::MilterListener> listener;
  // The scan protocol served besides (--scan-socket), its socket opened with the milter's.
  std::optional<DaemonServer> daemon;
  std::optional<MetricsServer> metrics;
  const int opened = front.OpenSockets([&] {
    if (!service_options.metrics.empty()) {
      metrics.emplace(service_options.metrics, service_options.metrics_allow_networks);
    }
    listener.emplace(milter, front.writer());
    if (!scan.socket.empty()) {
      DaemonOptions options = scan;
      options.socket_mode = milter.socket_mode;
      options.socket_group = milter.socket_group;
      daemon.emplace(options, front.writer());
    }
  });
  if (opened != kServiceDone) return opened;
  return front.Serve(run, [&](const ServicePipeline& pipeline) {
    ServiceCore core("milter", pipeline, serialise, front.log());
    {
      ServiceSettings first{pipeline.options};
      // The milter's limit replaces the pipeline's own before the first message is scanned; the
      // reload step below keeps the two equal.
      first.pipeline.max_message_size = milter.max_size;
      core.Replace(std::move(first));
    }
    const qvmail::MessageScanner scanner = core.MilterScanner();
    // What the listener serves with; changed by the main thread only, at a reload.
    qvmail::MilterOptions in_force = milter;
    const ServiceCore::SettingsStep step = [&](std::vector<std::string>& restart) {
      const FreshSettings fresh = reread();
      const qvmail::MilterOptions next = NextSettings(milter, in_force, fresh, restart);
      // Reconfigure throws before it changes anything, so it comes first: when it refuses `next`,
      // neither in_force nor the core has been touched.
      const long met = listener->Reconfigure(next);
      in_force = next;
      ServiceSettings settings = *core.Settings();
      settings.pipeline.max_message_size = next.max_size;
      core.Replace(std::move(settings));
      return met;
    };
    const DaemonHandlers handlers = core.Handlers(shape);
    std::thread serving;
    if (daemon) serving = std::thread([&] { daemon->Serve(handlers, &core.state()); });
    if (metrics) metrics->Start(core.state());
    pipeline.engines.StartWatching(std::chrono::seconds(service_options.self_check));
    const int status = listener->Serve(scanner, [&] { core.Run(step); }, &core.state());
    // The thread uses `handlers` and the core by reference, so it is joined before the lambda's
    // end destroys them.
    if (daemon) {
      daemon->Stop();
      serving.join();
    }
    metrics.reset();  // its thread reads the core's state, which ends here
    return status;
  });
}

}  // namespace qvservice
