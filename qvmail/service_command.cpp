/*
 * Takes a service command from start to serving: signals and log first, then sockets and the
 * change of user, then the pipeline with the engine loaded. A caller makes one ServiceCommand,
 * calls OpenSockets, and goes on to Serve only on kExitDone. Refusals in both steps go through
 * Refuse, so they share one form and one exit status. LogAllowed stands apart and reports on a
 * message already scanned.
 */
#include "qvmail/service_command.h"

#include <optional>
#include <utility>

#include "qvmail/log_line.h"
#include "service/engine_holder.h"
#include "service/listen_socket.h"
#include "service/milter_service.h"
#include "service/privileges.h"
#include "service/service_signals.h"
#include "service/service_start.h"

namespace qvmail_cmd {

// writer_ captures `this` and writes through log_, so the object must stay where it was made and
// outlive whoever holds the writer.
ServiceCommand::ServiceCommand(const qvservice::ServiceOptions& options,
                               const std::string& log_prefix, std::string refusal_prefix)
    : options_(options),
      refusal_prefix_(std::move(refusal_prefix)),
      log_(qvservice::LogOptionsOf(options, log_prefix)),
      writer_([this](qvservice::LogPriority priority, const std::string& line) {
        log_.Write(priority, line);
      }) {
  qvservice::PrepareServiceSignals();
}

int ServiceCommand::Refuse(const std::string& line) {
  SayAs(refusal_prefix_, line);
  // Only for syslog: a log on standard error would show the line twice.
  if (options_.log == qvservice::LogTarget::kSyslog) log_.Error(line);
  return kExitUsage;
}

int ServiceCommand::OpenSockets(const std::function<void()>& open) {
  std::optional<qvservice::ServiceUser> user;
  try {
    user = qvservice::OpenThenChangeUser(options_.user, open);
  } catch (const qvmail::MilterError& error) {
    return Refuse(error.what());
  } catch (const qvservice::SocketError& error) {
    return Refuse(error.what());
  } catch (const qvservice::PrivilegeError& error) {
    return Refuse(error.what());
  }
  qvservice::LogRunningUser(log_, user);
  return kExitDone;
}

int ServiceCommand::Serve(const ScanRequest& service_request, const PipelineWork& work) {
  const qvservice::LogSink engine_log = qvservice::LogSinkOf(log_);
  const bool to_syslog = options_.log == qvservice::LogTarget::kSyslog;
  // A copy, because the caller's request is const and its engine policy gives way to the service
  // options' one.
  ScanRequest request = service_request;
  request.engine_policy = options_.engine;
  return RunWithPipeline(
      request,
      [&](const PipelineService& pipeline) {
        const qvmail::EngineInfo& info = pipeline.engines.Current()->info();
        // Checked once the engine has loaded, since only its info tells. The refusal becomes the
        // work's status, so RunWithPipeline still releases everything before Serve returns
        // kExitUsage.
        if (info.test_signatures_only && !options_.allow_test_signatures) {
          return Refuse(qvservice::TestSignaturesRefusal(info));
        }
        log_.Info("engine loaded: " + qvservice::EngineSummary(info));
        if (info.test_signatures_only) log_.Warning(qvservice::TestSignaturesWarning(info));
        if (const std::optional<std::string> old = pipeline.engines.AgeWarning()) log_.Warning(*old);
        return work(pipeline);
      },
      engine_log, to_syslog ? engine_log : qvservice::LogSink());
}

void LogAllowed(qvservice::ServiceLog& log, qvservice::EngineHolder& engines,
                const qvmail::MessageOutcome& outcome) {
  if (outcome.allowed.empty()) return;
  std::string names;
  for (const std::string& allowed : outcome.allowed) names += (names.empty() ? "" : ", ") + allowed;
  // NoteAllowed is called once a message, however many detections are listed: two names raise the
  // count by one.
  log.Warning("allow-list passed a message's detections: " + names + "; messages passed so far: " +
              std::to_string(engines.NoteAllowed()));
}

}  // namespace qvmail_cmd
