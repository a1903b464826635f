/*
 * Runs messages through the scanning pipeline for the scan protocol and the milter, and turns each
 * outcome into an answer, a log line and counts. The callbacks from Handlers and MilterScanner
 * start from the pinned settings, overlay what the request or message asks for, and go through
 * Scan, which takes the engine in force for that one message. Run handles signals and, on SIGHUP,
 * has Reload swap the settings before a new engine is asked for. The callbacks hold a plain
 * pointer to the core, so it must outlive them.
 */
#include "service/service_core.h"

#include <chrono>
#include <exception>
#include <utility>

#include "mail/verdict.h"
#include "mail/verdict_action.h"
#include "runtime/printable.h"
#include "service/service_signals.h"

namespace qvservice {
namespace {

// A scanned message's verdict, from the one the statuses in its tree call for.
Verdict VerdictOf(qvmail::Verdict called_for) {
  // kNone leaves the switch and becomes kClean. A failed message does not reach this: Scan asks
  // for a verdict only when the outcome did not fail.
  switch (called_for) {
    case qvmail::Verdict::kInfected:
      return Verdict::kInfected;
    case qvmail::Verdict::kSuspicious:
      return Verdict::kSuspicious;
    case qvmail::Verdict::kDisinfected:
      return Verdict::kDisinfected;
    case qvmail::Verdict::kNone:
      break;
  }
  return Verdict::kClean;
}

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : ",") + text;
  // An empty list is written as "-", so that a log field such as detections= still has a value.
  return joined.empty() ? "-" : qv::LogValue(joined);
}

// Takes the source files and lines out of the failures the plug-in reported (where in our code
// a failure was raised is for the service's log, not for its clients), and returns them as
// "FILE:LINE,..." ("" when there are none).
std::string TakeFailurePlaces(qvmail::MessageOutcome& outcome) {
  std::string places;
  const auto take = [&places](nlohmann::ordered_json& entry) {
    if (!entry.is_object() || !entry.contains("file")) return;
    const auto& file = entry["file"];
    const auto& line = entry["line"];
    places += (places.empty() ? "" : ",") + (file.is_string() ? file.get<std::string>() : "?") +
              ":" + (line.is_number() ? std::to_string(line.get<int64_t>()) : "?");
    // The references above point into the entry, so the place has to be written out before these
    // erases.
    entry.erase("file");
    entry.erase("line");
  };
  for (nlohmann::ordered_json& failure : outcome.events.failures) {
    take(failure);
    // A failure's nested error can carry a place of its own, so one failure may add two.
    if (failure.is_object() && failure.contains("error")) take(failure["error"]);
  }
  return places;
}

// " reason=..." naming why objects of `outcome` were not scanned fully; empty when none was.
std::string NotFullyScanned(const qvmail::MessageOutcome& outcome) {
  const std::vector<std::string> reasons = qvmail::IncompleteReasons(outcome);
  if (reasons.empty()) return "";
  std::string text;
  for (const std::string& reason : reasons) text += (text.empty() ? "" : ", ") + reason;
  return " reason=" + qv::LogValue("not fully scanned: " + text);
}

qvmail::MilterScan MilterScanOf(ScanOutcome scanned, const qvmail::VerdictActions& actions) {
  qvmail::MessageOutcome& outcome = scanned.outcome;
  qvmail::MilterScan scan;
  // The action and the subject are worked out while the outcome is still whole; the moves below
  // take its reason, output and detections away.
  scan.action = qvmail::ActionFor(outcome, actions);
  if (!outcome.failed) scan.named = qvmail::RefusalSubject(outcome);
  scan.failed = outcome.failed || !scanned.verdict;
  scan.reason = std::move(outcome.reason);
  scan.output = std::move(outcome.output);
  scan.changed = outcome.changed;
  if (!scan.failed) scan.incomplete = qvmail::IncompleteReasons(outcome);
  scan.verdict = scanned.verdict;
  scan.detections = std::move(outcome.detections);
  return scan;
}

// The scan protocol's scan: the request's --add-header and --strip-infected add to the
// service's own settings (pinned with the request), its size limit the job's.
DaemonResult DaemonScan(ServiceCore& core, const DaemonJob& job, const FilterShape& shape) {
  // This is a copy, so what one request adds does not reach the pinned settings that other
  // requests share.
  qvmail::PipelineOptions options = job.service->pipeline;
  options.request_header = job.settings->add_header;
  // With the "or", a request can turn stripping on but cannot turn off what the service has set.
  options.strip_infected = options.strip_infected || job.settings->strip_infected;
  options.max_message_size = job.limit;
  options.trace_events = job.settings->report;
  ScanOutcome scanned;
  // A message past the limit never reaches Scan. Its outcome is failed by hand and its verdict
  // stays empty, so the code below answers it like any failed scan and only the count differs.
  if (job.too_long != 0) {
    scanned.outcome.Fail(shape.too_long_reason(job.limit));
  } else {
    scanned = core.Scan(job.raw, options);
  }
  qvmail::MessageOutcome& outcome = scanned.outcome;
  // This has to come before report_line reads the outcome, so that the client's report is made
  // from failures without their places.
  const std::string places = TakeFailurePlaces(outcome);
  qvmail::VerdictActions actions;
  actions.on_infected = *qvmail::ActionNamed(job.settings->on_infected);
  actions.on_suspicious = *qvmail::ActionNamed(job.settings->on_suspicious);
  std::string log = !scanned.verdict ? "verdict=failed reason=" + qv::LogValue(outcome.reason)
                                     : std::string("verdict=") + VerdictName(*scanned.verdict) +
                                           " detections=" + Joined(outcome.detections) +
                                           NotFullyScanned(outcome) +
                                           " changed=" + (outcome.changed ? "yes" : "no");
  if (!places.empty()) log += " raised_at=" + places;
  if (!outcome.allowed.empty()) {
    // NoteAllowed counts the message as well as returning the total, so it is called once per
    // message; the milter's path does it through LogAllowed.
    log += " allowed=" + qv::LogValue(Joined(outcome.allowed)) +
           " allowed_messages=" + std::to_string(core.pipeline().engines.NoteAllowed());
  }
  // A rejection needs a verdict, so an unscanned message is answered kFailed whatever the actions
  // say.
  const bool rejected = scanned.verdict &&
                        qvmail::ActionFor(outcome, actions) == qvmail::VerdictAction::kReject;
  DaemonResult result;
  if (job.settings->report) result.answer.report = shape.report_line(outcome);
  // A rejected message's answer carries the verdict and subject but no output; only the last
  // branch hands output over.
  if (rejected) {
    result.answer.status = AnswerStatus::kRejected;
    result.answer.reason = outcome.verdict + " (" + qvmail::RefusalSubject(outcome) + ")";
  } else if (!scanned.verdict) {
    result.answer.status = AnswerStatus::kFailed;
    // The reason can be moved out because the log line and the report were made from it earlier.
    result.answer.reason = std::move(outcome.reason);
  } else {
    result.answer.status = AnswerStatus::kDone;
    result.output = std::move(outcome.output);
  }
  // Each request is counted once. The size test comes first because an oversized message has no
  // verdict either and would otherwise count as kFailed.
  if (job.too_long != 0) {
    core.state().CountUnscanned(Unscanned::kOversized, Action::kFail);
  } else if (!scanned.verdict) {
    core.state().CountUnscanned(Unscanned::kFailed, Action::kFail);
  } else {
    core.state().CountScanned(*scanned.verdict, rejected ? Action::kReject : Action::kTag);
  }
  result.log = rejected ? log + " action=reject" : log;
  return result;
}

}  // namespace

ServiceCore::ServiceCore(std::string service, const ServicePipeline& pipeline, bool serialise,
                         ServiceLog& log)
    : pipeline_(pipeline),
      serialise_(serialise),
      log_(log),
      state_(std::move(service)),
      settings_(std::make_shared<const ServiceSettings>(ServiceSettings{pipeline.options})) {
  state_.Serve(&pipeline_.engines);
}

long ServiceCore::Replace(ServiceSettings next) {
  return settings_.Replace(std::make_shared<const ServiceSettings>(std::move(next)));
}

ScanOutcome ServiceCore::Scan(std::string_view raw, const qvmail::PipelineOptions& options) {
  ScanOutcome scanned;
  {
    // When serialise_ is set the lock is held to the end of this block, and the engine is taken
    // only after the wait, so a queued message scans with the engine in force when its turn comes.
    // Otherwise the optional stays empty and scans may overlap.
    std::optional<std::lock_guard<std::mutex>> lock;
    if (serialise_) lock.emplace(one_at_a_time_);
    // The message keeps this engine to its end, whatever reload comes meanwhile.
    const std::shared_ptr<const qvmail::ScanEngine> engine = pipeline_.engines.Current();
    if (engine) {
      scanned.outcome = qvmail::ProcessMessage(raw, *engine, pipeline_.plugin, options);
    } else {
      scanned.outcome.Fail(kNoEngine);
    }
  }
  // A failed scan and a missing engine both leave the verdict empty, which is what DaemonScan and
  // MilterScanOf test.
  if (!scanned.outcome.failed) scanned.verdict = VerdictOf(scanned.outcome.called_for);
  return scanned;
}

DaemonHandlers ServiceCore::Handlers(const FilterShape& shape) {
  DaemonHandlers handlers;
  handlers.settings = [this] { return Settings(); };
  // The shape is captured by value, since the handlers live on after this call returns.
  const DaemonHandler scan = [this, shape](const DaemonJob& job) {
    return DaemonScan(*this, job, shape);
  };
  handlers.kinds[FrameKind::kScan] = scan;
  handlers.kinds[FrameKind::kScanFile] = scan;
  // Status does not go through Scan, so it need not wait for a serialised scan to release its
  // lock.
  handlers.kinds[FrameKind::kStatus] = [this](const DaemonJob&) {
    DaemonResult result;
    result.answer.status = AnswerStatus::kDone;
    result.output = StatusJson(state_.Report());
    result.log = "status";
    return result;
  };
  return handlers;
}

qvmail::MessageScanner ServiceCore::MilterScanner() {
  return [this](std::string_view raw, bool outbound, const qvmail::MilterOptions& settings) {
    // Holding this pointer to the end of the call keeps the settings alive across a reload and
    // makes the message one of the readers that Replace counts.
    const std::shared_ptr<const ServiceSettings> pinned = Settings();
    qvmail::PipelineOptions options = pinned->pipeline;
    // Outbound mail keeps its body.
    if (outbound) options.strip_infected = false;
    options.max_message_size = settings.max_size;
    ScanOutcome scanned = Scan(raw, options);
    // This reads the outcome, so it must come before the move on the next line.
    LogAllowed(log_, pipeline_.engines, scanned.outcome);
    return MilterScanOf(std::move(scanned), settings.actions);
  };
}

bool ServiceCore::Reload(const SettingsStep& step) {
  // A steady clock keeps a change of the system time during the reload out of the duration.
  const auto started_at = std::chrono::steady_clock::now();
  long met = 0;
  try {
    std::vector<std::string> restart;
    // The step does the swap itself. If it throws, met stays unused and the handlers below count
    // the failure and return false.
    met = step(restart);
    if (!restart.empty()) {
      std::string names;
      for (const std::string& name : restart) names += (names.empty() ? "" : ", ") + name;
      log_.Warning("settings changed that need a restart, left as they were: " + names);
    }
  } catch (const ReloadError& error) {
    state_.CountSettingsReload(SettingsReload::kFailed);
    log_.Error(std::string(error.what()) + "; settings and engine left as they were");
    return false;
  } catch (const qvmail::MilterError& error) {
    state_.CountSettingsReload(SettingsReload::kFailed);
    log_.Error(std::string(error.what()) + "; settings and engine left as they were");
    return false;
  }
  state_.CountSettingsReload(SettingsReload::kReloaded);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - started_at);
  log_.Info("settings reloaded in " + std::to_string(took.count()) + " us; " +
            std::to_string(met) + " messages in progress finish with the settings they began with");
  return true;
}

void ServiceCore::Run(const SettingsStep& step) {
  ServeSignals(
      [&] {
        log_.Info(step ? "SIGHUP: reloading the settings and the engine"
                       : "SIGHUP: reloading the engine");
        // Without a step only the engine is reloaded. With one, the engine is asked for only after
        // Reload succeeds, so the new settings are already in force by then and a bad
        // configuration leaves the running engine alone.
        if (!step || Reload(step)) pipeline_.engines.RequestReload();
      },
      [this](const std::string& line) { log_.Info(line); });
}

void LogAllowed(ServiceLog& log, EngineHolder& engines, const qvmail::MessageOutcome& outcome) {
  // Returning before NoteAllowed keeps the total a count of messages, not detections: three
  // allowed names in one message make one call.
  if (outcome.allowed.empty()) return;
  std::string names;
  for (const std::string& allowed : outcome.allowed) names += (names.empty() ? "" : ", ") + allowed;
  log.Warning("allow-list passed a message's detections: " + names + "; messages passed so far: " +
              std::to_string(engines.NoteAllowed()));
}

}  // namespace qvservice
