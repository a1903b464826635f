// `qvmail scan`: messages from standard input, files or maildirs through the pipeline.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "hostkit/host_options.h"
#include "hostkit/plugin.h"
#include "mail/pipeline.h"
#include "mail/scan_engine.h"
#include "mail/verdict_action.h"
#include "service/engine_holder.h"
#include "service/service_core.h"

namespace qvmail_cmd {

// Exit statuses.
inline constexpr int kExitDone = 0;       // every message went through (filter form: written)
inline constexpr int kExitSomeFailed = 1; // batch: some messages could not be processed; each
                                          // was left as it was and is named on standard error
inline constexpr int kExitUsage = 2;      // a bad option, input path, database or plug-in:
                                          // found before any message was touched
inline constexpr int kExitBroken = 3;     // host objects still alive after all was released
inline constexpr int kExitTempFail = 75;  // filter form: the message could not be processed;
                                          // nothing was written (EX_TEMPFAIL)
inline constexpr int kExitRejected = 77;  // filter form: the message was refused by
                                          // --on-infected or --on-suspicious reject; nothing
                                          // was written (EX_NOPERM)

struct ScanRequest {
  std::vector<std::string> inputs;  // files and maildirs; none: standard input to output
  std::string database;             // empty: the system's databases, else the test signatures
  std::string report;               // JSON lines file; empty: none
  std::string output_dir;           // empty: in place
  uint32_t jobs = 1;
  bool strip_infected = false;
  std::string add_header;
  bool fail_open = false;
  bool progress = false;            // progress bar and summary even when stderr is no terminal
  uint64_t max_message_size = qvmail::kDefaultMaxMessageSize;
  qvmail::EngineLimits limits;
  qvmail::EngineAlerts alerts;
  std::string tmpdir;               // the engine's temporary files; empty: $TMPDIR, else /tmp
  std::string allow_list;           // the allow-list folder; empty: none
  qvmail::VerdictActions actions;  // scan: tag or reject (the filter form only)
  hostkit::HostOptions host;
  qvservice::HolderPolicy engine_policy;  // a service's; a batch never reloads
};

// Runs the command; messages go to standard error, one line each, prefixed "qvmail: ".
int RunScan(const ScanRequest& request);

// Prints `banner` (qvmail's name and version), the engine's version and, when the database
// `request` names (as the engine would choose it) loads, its signature count and the versions of
// its signed files, on standard output. Returns 0; kExitUsage when the database does not load
// (its reason in one line on standard error, after the two version lines).
int PrintVersions(const ScanRequest& request, const std::string& banner);

// What the pipeline runs with (service/service_core.h).
using PipelineService = qvservice::ServicePipeline;
using PipelineWork = qvservice::PipelineWork;

// The pipeline's options for `request`, as `qvmail scan` runs them.
qvmail::PipelineOptions PipelineOptionsOf(const ScanRequest& request);

// Sets up the pipeline exactly as `qvmail scan` does (the event file, the engine (nothing said
// about what it loaded: the caller's to say), the plug-in initialised, the host capture, the options from `request`; not its inputs or report), runs
// `work`, deinitialises and releases everything and audits the host's objects. Returns work's
// status; kExitUsage after a setup failure (one line on standard error); kExitBroken when host
// objects are left; 1 after any other failure outside `work` (one line on standard error).
// `engine_log` receives the engine's own messages (at warning) and the holder's reload lines;
// empty: standard error, as `qvmail scan` writes them. `failure_log`, when given, receives the
// setup failure's line too (at error), besides standard error.
int RunWithPipeline(const ScanRequest& request, const PipelineWork& work,
                    const qvservice::LogSink& engine_log = {},
                    const qvservice::LogSink& failure_log = {});

}  // namespace qvmail_cmd
