#include "qvmail/milter_command.h"

#include <string>
#include <utility>

#include "qvmail/config_file.h"
#include "qvmail/filter_form.h"
#include "qvmail/report.h"
#include "service/daemon_front.h"
#include "service/milter_front.h"
#include "service/service_core.h"
#include "service/service_front.h"

namespace qvmail_cmd {

qvmail::MilterOptions MilterWithRequest(qvmail::MilterOptions milter, const ScanRequest& request) {
  milter.strip_infected = request.strip_infected;
  milter.max_size = request.max_message_size;
  milter.verdict_field = request.add_header;
  milter.actions = request.actions;
  return milter;
}

namespace {

static_assert(qvservice::kServiceRefused == kExitUsage);
static_assert(qvservice::kServiceDone == kExitDone);

// The pipeline set up for `request` as `qvmail scan` sets it up, with the service's engine policy.
qvservice::PipelineRunner RunnerOf(const ScanRequest& request,
                                   const qvservice::ServiceOptions& service) {
  return [&request, &service](const qvservice::PipelineWork& work,
                              const qvservice::LogSink& engine_log,
                              const qvservice::LogSink& failure_log) {
    ScanRequest with_policy = request;
    with_policy.engine_policy = service.engine;
    return RunWithPipeline(with_policy, work, engine_log, failure_log);
  };
}

// A fresh read as the core takes it: a bad file's ConfigError becomes its ReloadError.
qvservice::FreshSettingsReader FreshOf(const SettingsReader& reread) {
  if (!reread) return {};
  return [reread] {
    try {
      const ReadSettings read = reread();
      return qvservice::FreshSettings{MilterWithRequest(read.milter, read.request),
                                      PipelineOptionsOf(read.request), read.changed, read.live};
    } catch (const ConfigError& error) {
      throw qvservice::ReloadError(error.what());
    }
  };
}

// The filter form's answer, which the scan protocol gives as `qvmail scan` gives it in process.
qvservice::FilterShape FilterForm() {
  return {[](const qvmail::MessageOutcome& outcome) {
            return FormatReportLine(ReportLine("<stdin>", outcome));
          },
          FilterTooLongReason};
}

}  // namespace

int RunMilterCommand(const ScanRequest& request, qvmail::MilterOptions milter,
                     const qvservice::DaemonOptions& scan, const qvservice::ServiceOptions& service,
                     const SettingsReader& reread) {
  // The stand-in host's fault plan is process-wide: with one planned, messages go through one
  // at a time, whatever the connections.
  return qvservice::ServeMilter(MilterWithRequest(std::move(milter), request), scan, service,
                                request.host.fault.call != 0, RunnerOf(request, service),
                                FreshOf(reread), FilterForm());
}

int RunDaemonCommand(const ScanRequest& request, const qvservice::DaemonOptions& daemon,
                     const qvservice::ServiceOptions& service, const SettingsReader& reread) {
  return qvservice::ServeDaemon(daemon, service, request.host.fault.call != 0,
                                RunnerOf(request, service), FreshOf(reread), FilterForm());
}

}  // namespace qvmail_cmd
