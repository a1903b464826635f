// What `qvmail milter` and `qvmail daemon` share on their way to serving: the service's signals
// and log, a bad option, user or socket refused in one line before anything is served, and the
// pipeline run with the engine's lines in the service's log.
#pragma once

#include <functional>
#include <string>

#include "qvmail/scan_command.h"
#include "service/daemon_server.h"
#include "service/service_log.h"
#include "service/service_options.h"

namespace qvmail_cmd {

// One per service command, made before any thread exists. Not thread-safe but for log() and
// writer(), which any thread may use while the object lives.
class ServiceCommand final {
 public:
  // Prepares the service's signals (SIGHUP reloads, SIGTERM and SIGINT stop, both taken by the
  // thread that waits for them; SIGUSR1 and SIGUSR2 ignored), so no thread may exist yet. Opens
  // the log as `options` says, standard error's lines after `log_prefix` ("qvmail milter: ");
  // a refused start is written after `refusal_prefix`. `options` is borrowed.
  ServiceCommand(const qvservice::ServiceOptions& options, const std::string& log_prefix,
                 std::string refusal_prefix);

  qvservice::ServiceLog& log() { return log_; }

  // Writes each line at its priority to log(), for the listeners; valid while this object is.
  const qvservice::DaemonLog& writer() const { return writer_; }

  // A start refused: `line` once on standard error (after the refusal prefix, its control
  // characters escaped), and in the log too when that is syslog. Returns kExitUsage.
  int Refuse(const std::string& line);

  // Runs `open` (the sockets opened as the user started as), then gives up root for the options'
  // user (qvservice::OpenThenChangeUser) and logs the user it runs as. Returns kExitDone, or
  // Refuse's status when `open` throws qvmail::MilterError or qvservice::SocketError, or the user
  // is unknown or cannot be changed to (qvservice::PrivilegeError); other exceptions pass.
  int OpenSockets(const std::function<void()>& open);

  // RunWithPipeline(request, work) with the engine's messages and reload lines in log(), and a
  // set-up failure there too when it is syslog; "engine loaded: ..." (and the warning for test
  // signatures only) is logged before `work` runs. Returns what RunWithPipeline returns.
  int Serve(const ScanRequest& request, const PipelineWork& work);

 private:
  const qvservice::ServiceOptions& options_;
  const std::string refusal_prefix_;
  qvservice::ServiceLog log_;
  const qvservice::DaemonLog writer_;
};

// The reason of a message that found no engine (a blocking reload still loading, or failed).
inline constexpr const char* kNoEngine = "not scanned: no engine while the database reloads";

// When the allow-list passed detections of `outcome`: counts the message (engines.NoteAllowed)
// and logs the detections allowed, with the count so far, at warning in `log`.
void LogAllowed(qvservice::ServiceLog& log, qvservice::EngineHolder& engines,
                const qvmail::MessageOutcome& outcome);

}  // namespace qvmail_cmd
