#include "qvmail/milter_command.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"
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

}  // namespace

int RunMilterCommand(const ScanRequest& request, qvmail::MilterOptions milter,
                     const qvservice::DaemonOptions& scan,
                     const qvservice::ServiceOptions& service_options) {
  milter.strip_infected = request.strip_infected;
  milter.max_size = request.max_message_size;
  milter.verdict_field = request.add_header;
  milter.actions = request.actions;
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
    const qvmail::MessageScanner scanner = [&](std::string_view raw, bool outbound) {
      std::optional<std::lock_guard<std::mutex>> lock;
      if (serialise) lock.emplace(one_at_a_time);
      // The message keeps this engine to its end, whatever reload comes meanwhile.
      const std::shared_ptr<const qvmail::ScanEngine> engine = service.engines.Current();
      qvmail::MessageOutcome outcome;
      if (engine) {
        outcome = qvmail::ProcessMessage(raw, *engine, service.plugin,
                                           outbound ? keep_body : service.options);
      } else {
        outcome.Fail(kNoEngine);
      }
      LogAllowed(command.log(), service.engines, outcome);
      return MilterScanOf(std::move(outcome), milter.actions);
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
    const int status =
        listener->Serve(scanner, [&] { service.engines.RequestReload(); }, &state);
    if (daemon) {
      daemon->Stop();
      serving.join();
    }
    metrics.reset();  // its thread reads `state`, which ends here
    return status;
  });
}

}  // namespace qvmail_cmd
