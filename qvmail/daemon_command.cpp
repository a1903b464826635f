/*
 * Scans each message a daemon client sends through the message pipeline and runs the service
 * around that. RunDaemonCommand opens the sockets, then ServiceCommand hands it a pipeline; one
 * thread serves requests with the scanner from PipelineScanner while the calling thread waits for
 * signals. For each job the scanner produces an outcome, moves source places from it to the log,
 * counts it in the shared ServiceState and returns the client's answer apart from the log line.
 * The scanner only borrows the pipeline, mutex and state, so serving must have ended before they
 * are destroyed.
 */
#include "qvmail/daemon_command.h"

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"
#include "qvmail/filter_form.h"
#include "qvmail/service_command.h"
#include "runtime/printable.h"
#include "service/service_log.h"
#include "service/service_options.h"
#include "service/metrics_server.h"
#include "service/service_signals.h"
#include "service/service_state.h"

namespace qvmail_cmd {
namespace {

// The separator is added before LogValue sees the text, so the list is logged as one value. An
// empty list gives "-", which keeps the field from being blank.
std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : ",") + text;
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
    // The entry is changed in place, so whatever is built from the outcome afterwards no longer
    // holds the place.
    entry.erase("file");
    entry.erase("line");
  };
  for (nlohmann::ordered_json& failure : outcome.events.failures) {
    take(failure);
    // A failure may carry a place of its own and another in its nested "error" object; both are
    // taken, the outer one first.
    if (failure.is_object() && failure.contains("error")) take(failure["error"]);
  }
  return places;
}

// " reason=..." naming why objects of `outcome` were not scanned fully; empty when none was.
std::string NotFullyScanned(const qvmail::MessageOutcome& outcome) {
  // The result starts with a blank so that the caller can append it to the log line without a
  // test. Reasons "a" and "b" give LogValue the text "not fully scanned: a, b".
  const std::vector<std::string> reasons = qvmail::IncompleteReasons(outcome);
  if (reasons.empty()) return "";
  std::string text;
  for (const std::string& reason : reasons) text += (text.empty() ? "" : ", ") + reason;
  return " reason=" + qv::LogValue("not fully scanned: " + text);
}

}  // namespace

qvservice::DaemonScanner PipelineScanner(const PipelineService& pipeline, bool serialise,
                                       std::mutex& one_at_a_time, qvservice::ServiceState& state) {
  return [&pipeline, serialise, &one_at_a_time, &state](const qvservice::DaemonJob& job) {
    // A fresh copy for each job: what one request asks for must not carry over to the next, and
    // several jobs may read pipeline.options at the same time.
    qvmail::PipelineOptions options = pipeline.options;
    options.request_header = job.settings->add_header;
    // A request can switch stripping on but cannot switch off what the service was started with.
    options.strip_infected = options.strip_infected || job.settings->strip_infected;
    options.max_message_size = job.limit;
    options.trace_events = job.settings->report;
    qvmail::MessageOutcome outcome;
    // An oversized message never reaches the pipeline; it becomes a failed outcome here, so the
    // code below treats it like other failures except in the count.
    if (job.too_long != 0) {
      outcome.Fail(FilterTooLongReason(job.limit));
    } else {
      // When engaged, the lock is held to the end of this block, so it covers taking the engine
      // and the whole of ProcessMessage, but not the logging and counting that follow.
      std::optional<std::lock_guard<std::mutex>> lock;
      if (serialise) lock.emplace(one_at_a_time);
      // Holding the shared pointer keeps this engine alive until the message is done, even if a
      // reload puts another in its place meanwhile.
      const std::shared_ptr<const qvmail::ScanEngine> engine = pipeline.engines.Current();
      if (engine) {
        outcome = qvmail::ProcessMessage(job.raw, *engine, pipeline.plugin, options);
      } else {
        outcome.Fail(kNoEngine);
      }
    }
    // This has to come before FilterResultOf, which formats the client's report from the outcome
    // and then moves parts out of it.
    const std::string places = TakeFailurePlaces(outcome);
    qvmail::VerdictActions actions;
    actions.on_infected = *qvmail::ActionNamed(job.settings->on_infected);
    actions.on_suspicious = *qvmail::ActionNamed(job.settings->on_suspicious);
    std::string log = outcome.failed ? "verdict=failed reason=" + qv::LogValue(outcome.reason)
                                     : "verdict=" + outcome.verdict + " detections=" +
                                           Joined(outcome.detections) +
                                           NotFullyScanned(outcome) +
                                           " changed=" + (outcome.changed ? "yes" : "no");
    if (!places.empty()) log += " raised_at=" + places;
    if (!outcome.allowed.empty()) {
      // NoteAllowed is called only for a message with allowed entries, and the number it returns
      // is logged with them.
      log += " allowed=" + qv::LogValue(Joined(outcome.allowed)) +
             " allowed_messages=" + std::to_string(pipeline.engines.NoteAllowed());
    }
    // The failure flag and verdict are copied now because the next statement moves the outcome
    // away.
    const bool failed = outcome.failed;
    const std::optional<qvservice::Verdict> verdict = qvservice::VerdictNamed(outcome.verdict);
    FilterResult filtered = FilterResultOf(std::move(outcome), actions, job.settings->report);
    // The size test comes first because an oversized message has also failed, and would otherwise
    // be counted as kFailed instead of kOversized. An outcome whose verdict VerdictNamed does not
    // know is counted with the failures.
    if (job.too_long != 0) {
      state.CountUnscanned(qvservice::Unscanned::kOversized, qvservice::Action::kFail);
    } else if (failed || !verdict) {
      state.CountUnscanned(qvservice::Unscanned::kFailed, qvservice::Action::kFail);
    } else {
      state.CountScanned(*verdict, filtered.rejected ? qvservice::Action::kReject
                                   : filtered.failed ? qvservice::Action::kFail
                                                     : qvservice::Action::kTag);
    }
    qvservice::DaemonResult result;
    // Rejection is tested before failure, here and for the reason below, the same precedence as in
    // FinishFilter.
    result.answer.status = filtered.rejected ? qvservice::AnswerStatus::kRejected
                           : filtered.failed ? qvservice::AnswerStatus::kFailed
                                             : qvservice::AnswerStatus::kDone;
    result.answer.reason = filtered.rejected ? filtered.rejection : filtered.reason;
    result.answer.report = std::move(filtered.report);
    result.log = filtered.rejected ? log + " action=reject" : log;
    // The output stays empty for a rejected or failed message, so the client gets a message back
    // only with kDone.
    if (!filtered.rejected && !filtered.failed) result.output = std::move(filtered.output);
    return result;
  };
}

int RunDaemonCommand(const ScanRequest& request, const qvservice::DaemonOptions& daemon,
                     const qvservice::ServiceOptions& service_options) {
  ServiceCommand command(service_options, "qvmail daemon: ", "qvmail: daemon: ");
  // Declared out here because they are built in the OpenSockets callback but used in the Serve
  // callback.
  std::optional<qvservice::DaemonServer> server;
  std::optional<qvservice::MetricsServer> metrics;
  // Both servers are constructed here but started only once there is a pipeline; if opening fails,
  // the command returns before anything is served.
  const int opened = command.OpenSockets([&] {
    server.emplace(daemon, command.writer());
    if (!service_options.metrics.empty()) {
      metrics.emplace(service_options.metrics, service_options.metrics_allow_networks);
    }
  });
  if (opened != kExitDone) return opened;
  qvservice::ServiceLog& log = command.log();
  return command.Serve(request, [&](const PipelineService& pipeline) {
    std::mutex one_at_a_time;
    qvservice::ServiceState state("daemon");
    state.Serve(&pipeline.engines);
    // A non-zero fault.call turns on the one-at-a-time mode; with 0 the mutex is never locked and
    // messages may run side by side.
    const qvservice::DaemonScanner scanner =
        PipelineScanner(pipeline, request.host.fault.call != 0, one_at_a_time, state);
    if (metrics) metrics->Start(state);
    pipeline.engines.StartWatching(std::chrono::seconds(service_options.self_check));
    // Serving gets its own thread because this one blocks in WaitForServiceSignal below.
    std::thread serving([&] { server->Serve(scanner, &state); });
    for (;;) {
      int number = 0;
      // A reload is only requested here and the loop goes back to waiting, so serving goes on. Any
      // other signal the wait returns ends the loop, and `number` is used only to log it.
      if (qvservice::WaitForServiceSignal(number) == qvservice::ServiceSignal::kReload) {
        log.Info("SIGHUP: reloading the database");
        pipeline.engines.RequestReload();
        continue;
      }
      log.Info("stopping on signal " + std::to_string(number));
      break;
    }
    // Stop comes first so that Serve can return, then join waits for it. Leaving this callback
    // without the join would end the process, since destroying a joinable std::thread calls
    // std::terminate.
    server->Stop();
    serving.join();
    metrics.reset();  // its thread reads `state`, which ends here
    return kExitDone;
  });
}

}  // namespace qvmail_cmd
