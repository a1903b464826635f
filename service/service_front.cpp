/*
 * Takes a service from its options to serving, and turns the failures it catches on the way into
 * one refusal line and an exit status. The constructor readies the log and the signals,
 * OpenSockets opens the sockets before the change of user, and Serve runs the pipeline with the
 * engine's lines sent to the same log. Serve's callback checks the loaded engine before it hands
 * over to the caller's work.
 */
#include "service/service_front.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "runtime/printable.h"
#include "service/engine_holder.h"
#include "service/listen_socket.h"
#include "service/milter_service.h"
#include "service/privileges.h"
#include "service/service_signals.h"
#include "service/service_start.h"

namespace qvservice {

ServiceFront::ServiceFront(const ServiceOptions& options, const std::string& log_prefix,
                           std::string refusal_prefix)
    : options_(options),
      refusal_prefix_(std::move(refusal_prefix)),
      log_(LogOptionsOf(options, log_prefix)),
      writer_([this](LogPriority priority, const std::string& line) {
        log_.Write(priority, line);
      }) {
  PrepareServiceSignals();
}

int ServiceFront::Refuse(const std::string& line) {
  const std::string text = refusal_prefix_ + qv::Printable(line) + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  // The raw `line` is passed because WriteToSyslogOnly escapes it itself. With standard error as
  // the log's target it sends nothing, so the refusal is not printed twice.
  log_.WriteToSyslogOnly(LogPriority::kError, line);
  return kServiceRefused;
}

int ServiceFront::OpenSockets(const std::function<void()>& open) {
  std::optional<ServiceUser> user;
  try {
    user = OpenThenChangeUser(options_.user, open);
  } catch (const qvmail::MilterError& error) {
    return Refuse(error.what());
  } catch (const SocketError& error) {
    return Refuse(error.what());
  } catch (const PrivilegeError& error) {
    return Refuse(error.what());
  }
  LogRunningUser(log_, user);
  return kServiceDone;
}

int ServiceFront::Serve(const PipelineRunner& run, const PipelineWork& work) {
  const LogSink engine_log = LogSinkOf(log_);
  const bool to_syslog = options_.log == LogTarget::kSyslog;
  return run(
      [&](const ServicePipeline& pipeline) {
        const qvmail::EngineInfo& info = pipeline.engines.Current()->info();
        // Returning here ends the callback before `work` is called; the refusal's status becomes
        // the callback's result.
        if (info.test_signatures_only && !options_.allow_test_signatures) {
          return Refuse(TestSignaturesRefusal(info));
        }
        log_.Info("engine loaded: " + EngineSummary(info));
        if (info.test_signatures_only) log_.Warning(TestSignaturesWarning(info));
        if (const std::optional<std::string> old = pipeline.engines.AgeWarning()) log_.Warning(*old);
        return work(pipeline);
      },
      engine_log, to_syslog ? engine_log : LogSink());
}

}  // namespace qvservice
