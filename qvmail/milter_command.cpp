#include "qvmail/milter_command.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"
#include "qvmail/daemon_command.h"

namespace qvmail_cmd {
namespace {

void Say(const std::string& line) {
  const std::string text = "qvmail milter: " + line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

qvmail::MilterScan MilterScanOf(qvmail::MessageOutcome outcome,
                                const qvmail::VerdictActions& actions) {
  qvmail::MilterScan scan;
  scan.action = qvmail::ActionFor(outcome, actions);
  if (scan.action != qvmail::VerdictAction::kTag) scan.named = qvmail::RefusalSubject(outcome);
  scan.failed = outcome.failed;
  scan.reason = std::move(outcome.reason);
  scan.output = std::move(outcome.output);
  scan.changed = outcome.changed;
  scan.verdict = std::move(outcome.verdict);
  scan.detections = std::move(outcome.detections);
  return scan;
}

}  // namespace

int RunMilterCommand(const ScanRequest& request, qvmail::MilterOptions milter,
                     const qvservice::DaemonOptions& scan) {
  // Before any thread exists: the engine's and libmilter's threads inherit the mask, and
  // libmilter's signal thread alone receives the stop signals.
  qvmail::BlockStopSignals();
  milter.strip_infected = request.strip_infected;
  milter.max_size = request.max_message_size;
  milter.verdict_field = request.add_header;
  milter.actions = request.actions;
  try {
    qvmail::CheckMilterOptions(milter);
  } catch (const qvmail::MilterError& error) {
    Say(error.what());
    return kExitUsage;
  }
  return RunWithPipeline(request, [&](const PipelineService& pipeline) {
    // The stand-in host's fault plan is process-wide: with one planned, messages go through
    // one at a time, whatever the connections.
    std::mutex one_at_a_time;
    const bool serialise = request.host.fault.call != 0;
    const qvmail::MessageScanner scanner = [&](std::string_view raw) {
      std::optional<std::lock_guard<std::mutex>> lock;
      if (serialise) lock.emplace(one_at_a_time);
      const std::shared_ptr<const qvmail::ScanEngine> engine = pipeline.engines.Current();
      return MilterScanOf(qvmail::ProcessMessage(raw, *engine, pipeline.plugin, pipeline.options),
                          milter.actions);
    };
    const qvmail::EngineInfo& info = pipeline.engines.Current()->info();
    Say("engine loaded: " + qvservice::EngineSummary(info));
    if (info.test_signatures_only) Say(qvservice::TestSignaturesWarning(info));
    // One engine for both: the scan protocol served besides, on a thread of its own.
    const qvservice::DaemonScanner daemon_scanner =
        PipelineScanner(pipeline, serialise, one_at_a_time);
    const qvservice::DaemonLog daemon_log = [](qvservice::LogPriority, const std::string& line) {
      Say(line);
    };
    std::optional<qvservice::DaemonServer> daemon;
    std::thread serving;
    try {
      if (!scan.socket.empty()) {
        qvservice::DaemonOptions options = scan;
        options.socket_mode = milter.socket_mode;
        options.socket_group = milter.socket_group;
        options.max_message_size = request.max_message_size;
        daemon.emplace(options, daemon_scanner, daemon_log);
        serving = std::thread([&daemon] { daemon->Serve(); });
      }
    } catch (const qvservice::SocketError& error) {
      Say(error.what());
      return kExitUsage;
    }
    int status = kExitUsage;
    try {
      status = qvmail::RunMilter(milter, scanner, Say);
    } catch (const qvmail::MilterError& error) {
      Say(error.what());
    }
    if (daemon) {
      daemon->Stop();
      serving.join();
    }
    return status;
  });
}

}  // namespace qvmail_cmd
