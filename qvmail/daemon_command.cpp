#include "qvmail/daemon_command.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"
#include "qvmail/filter_form.h"
#include "qvmail/log_line.h"
#include "service/engine_holder.h"
#include "service/privileges.h"
#include "service/service_start.h"
#include "service/service_log.h"
#include "service/service_options.h"
#include "service/service_signals.h"

namespace qvmail_cmd {
namespace {

std::string Joined(const std::vector<std::string>& texts) {
  std::string joined;
  for (const std::string& text : texts) joined += (joined.empty() ? "" : ",") + text;
  return joined.empty() ? "-" : joined;
}

}  // namespace

qvservice::DaemonScanner PipelineScanner(const PipelineService& pipeline, bool serialise,
                                       std::mutex& one_at_a_time) {
  return [&pipeline, serialise, &one_at_a_time](const qvservice::DaemonJob& job) {
    qvmail::PipelineOptions options = pipeline.options;
    if (!job.settings->add_header.empty()) options.add_header = job.settings->add_header;
    options.strip_infected = options.strip_infected || job.settings->strip_infected;
    options.max_message_size = job.limit;
    options.trace_events = job.settings->report;
    qvmail::MessageOutcome outcome;
    if (job.too_long != 0) {
      outcome.Fail(FilterTooLongReason(job.limit));
    } else {
      std::optional<std::lock_guard<std::mutex>> lock;
      if (serialise) lock.emplace(one_at_a_time);
      const std::shared_ptr<const qvmail::ScanEngine> engine = pipeline.engines.Current();
      outcome = qvmail::ProcessMessage(job.raw, *engine, pipeline.plugin, options);
    }
    qvmail::VerdictActions actions;
    actions.on_infected = *qvmail::ActionNamed(job.settings->on_infected);
    actions.on_suspicious = *qvmail::ActionNamed(job.settings->on_suspicious);
    std::string log = outcome.failed ? "verdict=failed reason=\"" + outcome.reason + "\""
                                     : "verdict=" + outcome.verdict + " detections=" +
                                           Joined(outcome.detections) +
                                           " changed=" + (outcome.changed ? "yes" : "no");
    FilterResult filtered = FilterResultOf(std::move(outcome), actions, job.settings->report);
    qvservice::DaemonResult result;
    result.answer.status = filtered.rejected ? qvservice::AnswerStatus::kRejected
                           : filtered.failed ? qvservice::AnswerStatus::kFailed
                                             : qvservice::AnswerStatus::kDone;
    result.answer.reason = filtered.rejected ? filtered.rejection : filtered.reason;
    result.answer.report = std::move(filtered.report);
    result.log = filtered.rejected ? log + " action=reject" : log;
    if (!filtered.rejected && !filtered.failed) result.output = std::move(filtered.output);
    return result;
  };
}

int RunDaemonCommand(const ScanRequest& request, const qvservice::DaemonOptions& daemon,
                     const qvservice::ServiceOptions& service_options) {
  // Before any thread exists: SIGHUP reloads, SIGTERM and SIGINT stop, both taken by this
  // thread; SIGUSR1 and SIGUSR2 are ignored.
  qvservice::PrepareServiceSignals();
  qvservice::ServiceLog log(qvservice::LogOptionsOf(service_options, "qvmail daemon: "));
  const qvservice::DaemonLog daemon_log = [&log](qvservice::LogPriority priority,
                                                 const std::string& line) {
    log.Write(priority, line);
  };
  // Refused before anything is served: one line on standard error, and in the log too when
  // that is syslog.
  const bool to_syslog = service_options.log == qvservice::LogTarget::kSyslog;
  const auto refuse = [&](const std::string& line) {
    Say("daemon: " + line);
    if (to_syslog) log.Error(line);
    return kExitUsage;
  };
  std::optional<qvservice::ServiceUser> user;
  std::optional<qvservice::DaemonServer> server;
  try {
    if (!service_options.user.empty()) user = qvservice::LookUpUser(service_options.user);
    server.emplace(daemon, daemon_log);
    if (user) qvservice::DropPrivileges(*user);
  } catch (const qvservice::SocketError& error) {
    return refuse(error.what());
  } catch (const qvservice::PrivilegeError& error) {
    return refuse(error.what());
  }
  qvservice::LogRunningUser(log, user);
  const qvservice::LogSink engine_log = qvservice::LogSinkOf(log);
  return RunWithPipeline(
      request,
      [&](const PipelineService& pipeline) {
        const qvmail::EngineInfo& info = pipeline.engines.Current()->info();
        log.Info("engine loaded: " + qvservice::EngineSummary(info));
        if (info.test_signatures_only) log.Warning(qvservice::TestSignaturesWarning(info));
        std::mutex one_at_a_time;
        const qvservice::DaemonScanner scanner =
            PipelineScanner(pipeline, request.host.fault.call != 0, one_at_a_time);
        pipeline.engines.StartWatching(std::chrono::seconds(service_options.self_check));
        std::thread serving([&] { server->Serve(scanner); });
        for (;;) {
          int number = 0;
          if (qvservice::WaitForServiceSignal(number) == qvservice::ServiceSignal::kReload) {
            log.Info("SIGHUP: reloading the database");
            pipeline.engines.RequestReload();
            continue;
          }
          log.Info("stopping on signal " + std::to_string(number));
          break;
        }
        server->Stop();
        serving.join();
        return kExitDone;
      },
      engine_log, to_syslog ? engine_log : qvservice::LogSink());
}

}  // namespace qvmail_cmd
