/*
 * Runs the scan daemon from opening its sockets to a clean stop. The server and the optional
 * metrics endpoint are built inside the OpenSockets callback, so a failure there ends the call
 * with a status before Serve is reached. Inside the pipeline's callback one thread serves requests
 * while the calling thread stays in the core's Run, and a reload step hands the core a changed
 * copy of its settings.
 */
#include "service/daemon_front.h"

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

}  // namespace

int ServeDaemon(const DaemonOptions& daemon, const ServiceOptions& service_options,
                bool serialise, const PipelineRunner& run, const FreshSettingsReader& reread,
                const FilterShape& shape) {
  ServiceFront front(service_options, "qvmail daemon: ", "qvmail: daemon: ");
  std::optional<DaemonServer> server;
  std::optional<MetricsServer> metrics;
  const int opened = front.OpenSockets([&] {
    server.emplace(daemon, front.writer());
    if (!service_options.metrics.empty()) {
      metrics.emplace(service_options.metrics, service_options.metrics_allow_networks);
    }
  });
  if (opened != kServiceDone) return opened;
  return front.Serve(run, [&](const ServicePipeline& pipeline) {
    ServiceCore core("daemon", pipeline, serialise, front.log());
    const ServiceCore::SettingsStep step = [&](std::vector<std::string>& restart) {
      const FreshSettings fresh = reread();
      for (const std::string& name : fresh.changed) {
        if (!Live(fresh, name)) restart.push_back(name);
      }
      // Starts from a copy of the current settings, so whatever is not assigned below stays as it
      // was.
      ServiceSettings next = *core.Settings();
      next.pipeline.add_header = fresh.pipeline.add_header;
      next.pipeline.strip_infected = fresh.pipeline.strip_infected;
      next.pipeline.max_message_size = fresh.pipeline.max_message_size;
      return core.Replace(std::move(next));
    };
    const DaemonHandlers handlers = core.Handlers(shape);
    if (metrics) metrics->Start(core.state());
    pipeline.engines.StartWatching(std::chrono::seconds(service_options.self_check));
    std::thread serving([&] { server->Serve(handlers, &core.state()); });
    core.Run(reread ? step : ServiceCore::SettingsStep());
    // Stop has to come before the join, because the server's Serve returns only after it and once
    // no connection or scan is left.
    server->Stop();
    serving.join();
    metrics.reset();  // its thread reads the core's state, which ends here
    return kServiceDone;
  });
}

}  // namespace qvservice
