#include "qvmail/milter_command.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "mail/pipeline.h"
#include "mail/verdict_action.h"
#include "qvmail/daemon_command.h"
#include "service/privileges.h"
#include "service/service_start.h"
#include "service/service_signals.h"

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
                     const qvservice::DaemonOptions& scan,
                     const qvservice::ServiceOptions& service_options) {
  // Before any thread exists: SIGHUP reloads, SIGTERM and SIGINT stop, both taken by this
  // thread; SIGUSR1 and SIGUSR2 are ignored.
  qvservice::PrepareServiceSignals();
  milter.strip_infected = request.strip_infected;
  milter.max_size = request.max_message_size;
  milter.verdict_field = request.add_header;
  milter.actions = request.actions;
  qvservice::ServiceLog log(qvservice::LogOptionsOf(service_options, "qvmail milter: "));
  const qvmail::MilterLog milter_log = [&log](qvservice::LogPriority priority,
                                              const std::string& line) { log.Write(priority, line); };
  // Refused before anything is served: one line on standard error, and in the log too when
  // that is syslog.
  const bool to_syslog = service_options.log == qvservice::LogTarget::kSyslog;
  const auto refuse = [&](const std::string& line) {
    Say(line);
    if (to_syslog) log.Error(line);
    return kExitUsage;
  };
  std::optional<qvservice::ServiceUser> user;
  std::optional<qvmail::MilterListener> listener;
  // The scan protocol served besides (--scan-socket), its socket opened with the milter's.
  std::optional<qvservice::DaemonServer> daemon;
  try {
    qvmail::CheckMilterOptions(milter);
    if (!service_options.user.empty()) user = qvservice::LookUpUser(service_options.user);
    listener.emplace(milter, milter_log);
    if (!scan.socket.empty()) {
      qvservice::DaemonOptions options = scan;
      options.socket_mode = milter.socket_mode;
      options.socket_group = milter.socket_group;
      options.max_message_size = request.max_message_size;
      daemon.emplace(options, milter_log);
    }
    if (user) qvservice::DropPrivileges(*user);
  } catch (const qvmail::MilterError& error) {
    return refuse(error.what());
  } catch (const qvservice::SocketError& error) {
    return refuse(error.what());
  } catch (const qvservice::PrivilegeError& error) {
    return refuse(error.what());
  }
  qvservice::LogRunningUser(log, user);
  const qvservice::LogSink engine_log = qvservice::LogSinkOf(log);
  return RunWithPipeline(
      request,
      [&](const PipelineService& service) {
        // The stand-in host's fault plan is process-wide: with one planned, messages go through
        // one at a time, whatever the connections.
        std::mutex one_at_a_time;
        const bool serialise = request.host.fault.call != 0;
        const qvmail::MessageScanner scanner = [&](std::string_view raw) {
          std::optional<std::lock_guard<std::mutex>> lock;
          if (serialise) lock.emplace(one_at_a_time);
          // The message keeps this engine to its end, whatever reload comes meanwhile.
          const std::shared_ptr<const qvmail::ScanEngine> engine = service.engines.Current();
          return MilterScanOf(qvmail::ProcessMessage(raw, *engine, service.plugin, service.options),
                              milter.actions);
        };
        const qvmail::EngineInfo& info = service.engines.Current()->info();
        log.Info("engine loaded: " + qvservice::EngineSummary(info));
        if (info.test_signatures_only) log.Warning(qvservice::TestSignaturesWarning(info));
        // One engine for both: the scan protocol served besides, on a thread of its own.
        const qvservice::DaemonScanner daemon_scanner =
            PipelineScanner(service, serialise, one_at_a_time);
        std::thread serving;
        if (daemon) serving = std::thread([&] { daemon->Serve(daemon_scanner); });
        service.engines.StartWatching(std::chrono::seconds(service_options.self_check));
        const int status = listener->Serve(scanner, [&] { service.engines.RequestReload(); });
        if (daemon) {
          daemon->Stop();
          serving.join();
        }
        return status;
      },
      engine_log, to_syslog ? engine_log : qvservice::LogSink());
}

}  // namespace qvmail_cmd
