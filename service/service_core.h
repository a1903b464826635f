// The core of a long-running service, the one the milter and the scan daemon are front ends of:
// the pipeline it scans with (the engine holder, the plug-in), the service's own settings in
// force (pinned per message or request: a reload never changes one in flight), the counts and
// the start time (ServiceState), the one signal and reload loop, Scan with a typed verdict, and
// the handlers of the scan protocol's request kinds.
//
// The command line (qvmail/) sets the pipeline up and reads the settings; the core never sees
// how they were given.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "hostkit/plugin.h"
#include "mail/pipeline.h"
#include "service/daemon_server.h"
#include "service/engine_holder.h"
#include "service/milter_service.h"
#include "service/pinned.h"
#include "service/service_log.h"
#include "service/service_settings.h"
#include "service/service_state.h"

namespace qvservice {

// What the pipeline runs with, set up once for a whole run and shared by every thread. Each
// message scans with the engine `engines.Current()` gives when it begins; a service reloads
// through `engines` while it serves. `options` are those it was set up with.
struct ServicePipeline {
  EngineHolder& engines;
  const hostkit::Plugin& plugin;
  const qvmail::PipelineOptions& options;
};
using PipelineWork = std::function<int(const ServicePipeline&)>;

// Sets up the pipeline, runs `work` with it and releases it all (the command line's, which knows
// how the pipeline was asked for). `engine_log` receives the engine's messages and the holder's
// reload lines; `failure_log`, when given, a set-up failure's line besides standard error.
// Returns work's status, or the command's own status for a set-up failure.
using PipelineRunner = std::function<int(const PipelineWork& work, const LogSink& engine_log,
                                         const LogSink& failure_log)>;

// The reason of a message that found no engine (a blocking reload still loading, or failed).
inline constexpr const char* kNoEngine = "not scanned: no engine while the database reloads";

// Thrown by a settings reader and by a reload's step: one line naming the file and line (or the
// setting) that is wrong. Nothing was changed.
class ReloadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A fresh read of a service's settings (SIGHUP): the configuration file as it is now.
struct FreshSettings {
  qvmail::MilterOptions milter;       // the milter's, with what it takes of the pipeline's
  qvmail::PipelineOptions pipeline;   // the pipeline's (the verdict field, stripping, size limit)
  // The command's options ("--socket") whose value now differs from the one the service started
  // with, in the order the command declares them.
  std::vector<std::string> changed;
  // The command's options a reload puts in force; every other one changed needs a restart.
  std::vector<std::string> live;
};
// Reads the settings again; throws ReloadError. Called from the main thread only.
using FreshSettingsReader = std::function<FreshSettings()>;

// What Scan made of one message.
struct ScanOutcome {
  qvmail::MessageOutcome outcome;
  std::optional<Verdict> verdict;  // none when it was not scanned (outcome.failed)
};

// What the filter form makes of a message's outcome, for the scan protocol's answer: the
// report line (line break included) and the reason a message past `limit` bytes is not read.
struct FilterShape {
  std::function<std::string(const qvmail::MessageOutcome& outcome)> report_line;
  std::function<std::string(uint64_t limit)> too_long_reason;
};

// One per service process, made once the pipeline is set up. Thread-safe but for Run.
class ServiceCore final {
 public:
  // `service` names the front end ("milter", "daemon"). With `serialise` (the stand-in host's
  // fault plan is process-wide) messages go through one at a time. The first settings in force
  // are the pipeline's own options. `pipeline` and `log` are borrowed and must outlive the core.
  ServiceCore(std::string service, const ServicePipeline& pipeline, bool serialise,
              ServiceLog& log);
  ServiceCore(const ServiceCore&) = delete;
  ServiceCore& operator=(const ServiceCore&) = delete;

  ServiceState& state() { return state_; }
  ServiceLog& log() { return log_; }
  const ServicePipeline& pipeline() const { return pipeline_; }

  // The service's settings in force; a message or request keeps the one it took to its end.
  std::shared_ptr<const ServiceSettings> Settings() const { return settings_.Current(); }
  // Puts `next` in force for what begins from now on. Returns how many readers held the
  // settings replaced.
  long Replace(ServiceSettings next);

  // Runs the pipeline on `raw` (borrowed for the call) with `options`, with the engine in force
  // when it begins (none: a failed outcome, kNoEngine). What the pipeline throws passes. Counts
  // nothing: what was done with the message is known, and counted, once the front end has done
  // it (the milter may still fail a scanned message, refusing an edit it was not registered for).
  ScanOutcome Scan(std::string_view raw, const qvmail::PipelineOptions& options);

  // The scan protocol's request kinds, each handled through this core: a scan (in the frame or
  // a passed file) with the settings in force, counted, and the status. `state()` counts the
  // connections and refusals.
  // `shape` gives the filter form's answer, the same as `qvmail scan` gives in process.
  DaemonHandlers Handlers(const FilterShape& shape);

  // The milter's scanner over Scan: outbound mail keeps its body, the size limit is the
  // message's settings'.
  qvmail::MessageScanner MilterScanner();

  // What one reload of settings does, the front end's: reads the settings again and puts them
  // in force, naming in `restart` each changed setting that needs a restart. Returns how many
  // messages or requests in flight finish with the settings they began with. Throws ReloadError
  // with nothing changed.
  using SettingsStep = std::function<long(std::vector<std::string>& restart)>;

  // The service's signal loop, in the main thread, until SIGTERM or SIGINT (logged "stopping on
  // SIGTERM") or WakeServiceSignalWaiter (a listener failed; nothing logged). SIGHUP runs `step`
  // (when given) and then reloads the engine; a failed step is logged at error and changes
  // nothing, the engine included; settings needing a restart are named at warning. Every
  // settings reload is counted by its outcome. Never stops on SIGHUP.
  void Run(const SettingsStep& step);

 private:
  // False when the step failed (logged).
  bool Reload(const SettingsStep& step);

  const ServicePipeline pipeline_;
  const bool serialise_;
  ServiceLog& log_;
  ServiceState state_;
  Pinned<ServiceSettings> settings_;
  std::mutex one_at_a_time_;
};

// When the allow-list passed detections of `outcome`: counts the message (engines.NoteAllowed)
// and logs the detections allowed, with the count so far, at warning in `log`.
void LogAllowed(ServiceLog& log, EngineHolder& engines, const qvmail::MessageOutcome& outcome);

}  // namespace qvservice
