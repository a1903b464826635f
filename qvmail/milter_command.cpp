#include "qvmail/milter_command.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"
#include "qvmail/config_file.h"
#include "qvmail/daemon_command.h"
#include "qvmail/service_command.h"
#include "service/metrics_server.h"
#include "service/service_state.h"

namespace qvmail_cmd {
namespace {

qvmail::MilterScan MilterScanOf(qvmail::MessageOutcome outcome,
                                const qvmail::VerdictActions& actions) {
  qvmail::MilterScan scan;
  scan.action = qvmail::ActionFor(outcome, actions);
  if (!outcome.failed) scan.named = qvmail::RefusalSubject(outcome);
  scan.failed = outcome.failed;
  scan.reason = std::move(outcome.reason);
  scan.output = std::move(outcome.output);
  scan.changed = outcome.changed;
  if (!scan.failed) scan.incomplete = qvmail::IncompleteReasons(outcome);
  scan.verdict = std::move(outcome.verdict);
  scan.detections = std::move(outcome.detections);
  return scan;
}

// `milter` with what it takes from `request`: the stripping, the size limit, the verdict field and
// the actions.
qvmail::MilterOptions WithRequest(qvmail::MilterOptions milter, const ScanRequest& request) {
  milter.strip_infected = request.strip_infected;
  milter.max_size = request.max_message_size;
  milter.verdict_field = request.add_header;
  milter.actions = request.actions;
  return milter;
}

bool Live(const ReadSettings& read, const std::string& name) {
  return std::find(read.live.begin(), read.live.end(), name) != read.live.end();
}

bool Quarantines(const qvmail::VerdictActions& actions) {
  return actions.on_infected == qvmail::VerdictAction::kQuarantine ||
         actions.on_suspicious == qvmail::VerdictAction::kQuarantine;
}

// The settings `read` puts in force over `current` (those the service serves with; `started`:
// those it started with): its live settings, the rest kept. Names each restart-only setting
// changed in `restart`.
qvmail::MilterOptions NextSettings(const qvmail::MilterOptions& started,
                                   const qvmail::MilterOptions& current, const ReadSettings& read,
                                   std::vector<std::string>& restart) {
  const qvmail::MilterOptions fresh = WithRequest(read.milter, read.request);
  qvmail::MilterOptions next = current;
  next.actions = fresh.actions;
  next.on_failure = fresh.on_failure;
  next.on_oversize = fresh.on_oversize;
  next.max_size = fresh.max_size;
  next.skip_rules = fresh.skip_rules;
  next.outbound_authenticated = fresh.outbound_authenticated;
  next.outbound_networks = fresh.outbound_networks;
  next.on_outbound = fresh.on_outbound;
  for (const std::string& name : read.changed) {
    if (!Live(read, name)) restart.push_back(name);
  }
  // Quarantine is an action registered with the server when the service starts.
  if (!Quarantines(started.actions)) {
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

int RunMilterCommand(const ScanRequest& request, qvmail::MilterOptions started,
                     const qvservice::DaemonOptions& scan,
                     const qvservice::ServiceOptions& service_options,
                     const SettingsReader& reread) {
  const qvmail::MilterOptions milter = WithRequest(std::move(started), request);
  ServiceCommand command(service_options, "qvmail milter: ", "qvmail milter: ");
  try {
    qvmail::CheckMilterOptions(milter);
  } catch (const qvmail::MilterError& error) {
    return command.Refuse(error.what());
  }
  std::optional<qvmail::MilterListener> listener;
  // The scan protocol served besides (--scan-socket), its socket opened with the milter's.
  std::optional<qvservice::DaemonServer> daemon;
  std::optional<qvservice::MetricsServer> metrics;
  const int opened = command.OpenSockets([&] {
    if (!service_options.metrics.empty()) {
      metrics.emplace(service_options.metrics, service_options.metrics_allow_networks);
    }
    listener.emplace(milter, command.writer());
    if (!scan.socket.empty()) {
      qvservice::DaemonOptions options = scan;
      options.socket_mode = milter.socket_mode;
      options.socket_group = milter.socket_group;
      options.max_message_size = request.max_message_size;
      daemon.emplace(options, command.writer());
    }
  });
  if (opened != kExitDone) return opened;
  return command.Serve(request, [&](const PipelineService& service) {
    // The stand-in host's fault plan is process-wide: with one planned, messages go through one
    // at a time, whatever the connections.
    std::mutex one_at_a_time;
    const bool serialise = request.host.fault.call != 0;
    // Outbound mail keeps its body: the same options without stripping.
    qvmail::PipelineOptions keep_body = service.options;
    keep_body.strip_infected = false;
    const qvmail::MessageScanner scanner = [&](std::string_view raw, bool outbound,
                                               const qvmail::MilterOptions& settings) {
      std::optional<std::lock_guard<std::mutex>> lock;
      if (serialise) lock.emplace(one_at_a_time);
      // The message keeps this engine to its end, whatever reload comes meanwhile.
      const std::shared_ptr<const qvmail::ScanEngine> engine = service.engines.Current();
      qvmail::MessageOutcome outcome;
      const qvmail::PipelineOptions& options = outbound ? keep_body : service.options;
      if (!engine) {
        outcome.Fail(kNoEngine);
      } else if (options.max_message_size == settings.max_size) {
        outcome = qvmail::ProcessMessage(raw, *engine, service.plugin, options);
      } else {
        // A size limit a reload changed.
        qvmail::PipelineOptions sized = options;
        sized.max_message_size = settings.max_size;
        outcome = qvmail::ProcessMessage(raw, *engine, service.plugin, sized);
      }
      LogAllowed(command.log(), service.engines, outcome);
      return MilterScanOf(std::move(outcome), settings.actions);
    };
    // What the listener serves with; changed by the main thread only, at a reload.
    qvmail::MilterOptions in_force = milter;
    const auto reload = [&] {
      const auto started_at = std::chrono::steady_clock::now();
      long met = 0;
      try {
        const ReadSettings read = reread();
        std::vector<std::string> restart;
        const qvmail::MilterOptions next = NextSettings(milter, in_force, read, restart);
        met = listener->Reconfigure(next);
        in_force = next;
        if (!restart.empty()) {
          std::string names;
          for (const std::string& name : restart) names += (names.empty() ? "" : ", ") + name;
          command.log().Warning("settings changed that need a restart, left as they were: " +
                                names);
        }
      } catch (const ConfigError& error) {
        command.log().Error(std::string(error.what()) + "; settings and engine left as they were");
        return;
      } catch (const qvmail::MilterError& error) {
        command.log().Error(std::string(error.what()) + "; settings and engine left as they were");
        return;
      }
      const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - started_at);
      command.log().Info("settings reloaded in " + std::to_string(took.count()) + " us; " +
                         std::to_string(met) +
                         " messages in progress finish with the settings they began with");
      service.engines.RequestReload();
    };
    // One engine for both: the scan protocol served besides, on a thread of its own.
    qvservice::ServiceState state("milter");
    state.Serve(&service.engines);
    const qvservice::DaemonScanner daemon_scanner =
        PipelineScanner(service, serialise, one_at_a_time, state);
    std::thread serving;
    if (daemon) serving = std::thread([&] { daemon->Serve(daemon_scanner, &state); });
    if (metrics) metrics->Start(state);
    service.engines.StartWatching(std::chrono::seconds(service_options.self_check));
    const int status = listener->Serve(scanner, reload, &state);
    if (daemon) {
      daemon->Stop();
      serving.join();
    }
    metrics.reset();  // its thread reads `state`, which ends here
    return status;
  });
}

}  // namespace qvmail_cmd
