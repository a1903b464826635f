// What the milter and the scan daemon do on their way to serving, the same for both: the
// service's signals and log, a bad option, user or socket refused in one line before anything is
// served, and the pipeline set up with the engine's lines in the service's log.
#pragma once

#include <functional>
#include <string>

#include "service/daemon_server.h"
#include "service/service_core.h"
#include "service/service_log.h"
#include "service/service_options.h"

namespace qvservice {

// The exit statuses of a service: served and stopped cleanly; refused before serving (the
// command line's usage status).
inline constexpr int kServiceDone = 0;
inline constexpr int kServiceRefused = 2;

// One per service, made before any thread exists. Not thread-safe but for log() and writer(),
// which any thread may use while the object lives.
class ServiceFront final {
 public:
  // Prepares the service's signals (SIGHUP reloads, SIGTERM and SIGINT stop, both taken by the
  // thread that waits for them; SIGUSR1 and SIGUSR2 ignored), so no thread may exist yet. Opens
  // the log as `options` says, standard error's lines after `log_prefix` ("qvmail milter: ");
  // a refused start is written after `refusal_prefix`. `options` is borrowed.
  ServiceFront(const ServiceOptions& options, const std::string& log_prefix,
               std::string refusal_prefix);

  ServiceLog& log() { return log_; }

  // Writes each line at its priority to log(), for the listeners; valid while this object is.
  const DaemonLog& writer() const { return writer_; }

  // A start refused: `line` once on standard error (after the refusal prefix, its control
  // characters escaped), and in the log too when that is syslog. Returns kServiceRefused.
  int Refuse(const std::string& line);

  // Runs `open` (the sockets opened as the user started as), then gives up root for the options'
  // user (OpenThenChangeUser) and logs the user it runs as. Returns kServiceDone, or Refuse's
  // status when `open` throws qvmail::MilterError or SocketError, or the user is unknown or
  // cannot be changed to (PrivilegeError); other exceptions pass.
  int OpenSockets(const std::function<void()>& open);

  // `run`(work) with the engine's messages and reload lines in log(), and a set-up failure there
  // too when it is syslog; "engine loaded: ..." (and the warning for test signatures only) is
  // logged before `work` runs, and an engine of test signatures alone is refused without
  // --allow-test-signatures. Returns what `run` returns.
  int Serve(const PipelineRunner& run, const PipelineWork& work);

 private:
  const ServiceOptions& options_;
  const std::string refusal_prefix_;
  ServiceLog log_;
  const DaemonLog writer_;
};

}  // namespace qvservice
