#include "qvmail/milter_command.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"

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

int RunMilterCommand(const ScanRequest& request, qvmail::MilterOptions milter) {
  // Before any thread exists: the engine's and libmilter's threads inherit the mask, and
  // libmilter's signal thread alone receives the stop signals.
  qvmail::BlockStopSignals();
  milter.strip_infected = request.strip_infected;
  milter.max_size = request.max_message_size;
  milter.actions = request.actions;
  try {
    qvmail::CheckMilterOptions(milter);
  } catch (const qvmail::MilterError& error) {
    Say(error.what());
    return kExitUsage;
  }
  return RunWithPipeline(request, [&](const PipelineService& service) {
    // The stand-in host's fault plan is process-wide: with one planned, messages go through
    // one at a time, whatever the connections.
    std::mutex one_at_a_time;
    const bool serialise = request.host.fault.call != 0;
    const qvmail::MessageScanner scanner = [&](std::string_view raw) {
      std::optional<std::lock_guard<std::mutex>> lock;
      if (serialise) lock.emplace(one_at_a_time);
      const std::shared_ptr<const qvmail::ScanEngine> engine = service.engines.Current();
      return MilterScanOf(qvmail::ProcessMessage(raw, *engine, service.plugin, service.options),
                          milter.actions);
    };
    const qvmail::EngineInfo& info = service.engines.Current()->info();
    Say("engine loaded: " + qvservice::EngineSummary(info));
    if (info.test_signatures_only) Say(qvservice::TestSignaturesWarning(info));
    try {
      return qvmail::RunMilter(milter, scanner, Say);
    } catch (const qvmail::MilterError& error) {
      Say(error.what());
      return kExitUsage;
    }
  });
}

}  // namespace qvmail_cmd
