#include "qvmail/scan_command.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <stdexcept>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "host/holder.h"
#include "hostkit/events.h"
#include "hostkit/plugin.h"
#include "mail/host_capture.h"
#include "mail/mail_message.h"
#include "mail/pipeline.h"
#include "mail/scan_engine.h"
#include "mail/verdict_action.h"
#include "qvmail/filter_form.h"
#include "qvmail/inputs.h"
#include "qvmail/log_line.h"
#include "qvmail/message_store.h"
#include "qvmail/progress.h"
#include "qvmail/report.h"
#include "qvmail/whole_file.h"
#include "qvmail/worker_processes.h"
#include "runtime/files.h"
#include "standin/standin_control.h"

namespace qvmail_cmd {
namespace {

// Refused before any message is touched; what() is the one line.
class SetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A file opened for writing, closed when it goes.
struct OutputFile {
  std::FILE* file = nullptr;
  ~OutputFile() {
    if (file != nullptr) std::fclose(file);
  }
};

void OpenForWriting(const std::string& path, OutputFile& out) {
  out.file = qv::OpenFile(path, "wb");
  if (out.file == nullptr) {
    throw SetupError(path + ": cannot write: " + std::strerror(errno));
  }
}

// Report lines, written in the order of the messages whatever order they finish in.
class ReportWriter final {
 public:
  explicit ReportWriter(std::FILE* file) : file_(file) {}

  // Whether lines are written at all (a report was asked for).
  bool wanted() const { return file_ != nullptr; }

  void Put(size_t index, std::string line) {
    if (file_ == nullptr) return;
    std::lock_guard<std::mutex> lock(mutex_);
    pending_.emplace(index, std::move(line));
    while (!pending_.empty() && pending_.begin()->first == next_) {
      const std::string& text = pending_.begin()->second;
      if (std::fwrite(text.data(), 1, text.size(), file_) != text.size()) failed_ = true;
      std::fflush(file_);
      pending_.erase(pending_.begin());
      ++next_;
    }
  }
  bool failed() const { return failed_; }

 private:
  std::FILE* file_;
  std::mutex mutex_;
  std::map<size_t, std::string> pending_;
  size_t next_ = 0;
  bool failed_ = false;
};

// Calls the plug-in's initialise or deinitialise entry, its result or what it threw going to the
// echo log. Returns false when it threw.
template <class Invoke>
bool CallEntry(const char* entry, Invoke&& invoke) {
  int32_t code = 0;
  std::string thrown;
  try {
    code = invoke();
  } catch (QVERR::Error* error) {
    qv::Holder<QVERR::Error> held(error);
    thrown = "a host error";
  } catch (const std::exception& exception) {
    thrown = exception.what();
  } catch (...) {
    thrown = "an exception of unknown type";
  }
  qvmail::Echo([&](hostkit::EventLog& log) {
    if (thrown.empty()) {
      log.Result(entry, code);
    } else {
      log.Thrown(nullptr, thrown.c_str(), entry);
    }
  });
  return thrown.empty();
}

}  // namespace

qvmail::PipelineOptions PipelineOptionsOf(const ScanRequest& request) {
  qvmail::PipelineOptions options;
  options.strip_infected = request.strip_infected;
  options.add_header = request.add_header;
  options.fault = request.host.fault;
  options.max_message_size = request.max_message_size;
  // The trace lines go only into a report.
  options.trace_events = !request.report.empty();
  return options;
}

namespace {

struct Setup {
  const ScanRequest& request;
  const qvmail::ScanEngine& engine;
  const hostkit::Plugin& plugin;
  qvmail::PipelineOptions options;
  ReportWriter& report;
};

int RunFilter(Setup& setup) {
  const uint64_t limit = setup.options.max_message_size;
  std::string raw;
  qvmail::MessageOutcome outcome;
  const bool read = ReadAll(stdin, raw, ReadLimit(limit));
  const bool too_long = read && raw.size() > limit;
  if (!read) {
    outcome.Fail("cannot read standard input");
  } else if (too_long) {
    outcome.Fail(FilterTooLongReason(limit));
  } else {
    outcome = qvmail::ProcessMessage(raw, setup.engine, setup.plugin, setup.options);
  }
  FilterResult result = FilterResultOf(std::move(outcome), setup.request.actions, setup.report.wanted());
  result.unread = !read;
  const std::optional<std::string> marked =
      MarkedForPassing(result, raw, setup.options.add_header, too_long);
  return FinishFilter(
      result, setup.request.fail_open,
      [&] {
        const std::string& head = marked ? *marked : raw;
        const bool written = std::fwrite(head.data(), 1, head.size(), stdout) == head.size();
        // A message over the limit goes on from standard input as it comes, never held whole.
        return written && (!too_long || CopyRest(stdin, stdout));
      },
      [&setup](const std::string& line) { setup.report.Put(0, line); });
}

// Processes one message file and hands its new version, if it has one, to `output`; calls
// `finish` with the outcome once it is known, which may be later, from another thread (when the
// group the message is in is committed). Never throws.
void ProcessFile(Setup& setup, const MessageFile& message, OutputGroup& output,
                 const std::function<void(qvmail::MessageOutcome, std::optional<std::string>)>&
                     finish) {
  qvmail::MessageOutcome outcome;
  try {
    SourceMessage source;
    if (const std::optional<std::string> unread =
            ReadMessageFile(message, setup.options.max_message_size, source)) {
      outcome.Fail(*unread);
    } else {
      outcome = qvmail::ProcessMessage(source.bytes, setup.engine, setup.plugin, setup.options);
      const bool in_place = setup.request.output_dir.empty();
      if (!outcome.failed && (!in_place || outcome.changed)) {
        const std::string bytes = std::move(outcome.output);
        outcome.output = std::string();
        output.Add(message, source, bytes,
                   [finish, outcome](std::optional<std::string> failure,
                                     const std::string& written) mutable {
                     if (failure) outcome.Fail(*failure);
                     finish(std::move(outcome),
                            failure ? std::nullopt : std::optional<std::string>(written));
                   });
        return;
      }
    }
  } catch (const std::exception& error) {
    outcome.Fail(error.what());
  } catch (...) {
    outcome.Fail("an exception of unknown type");
  }
  finish(std::move(outcome), std::nullopt);
}

// What the batch keeps of a finished message: enough for its line on standard error, its
// report line and the progress bar. A worker process makes it and hands it over as bytes.
struct FinishedMessage {
  bool failed = false;
  std::string reason;       // when failed
  std::string verdict;      // "failed" when failed
  std::string report_line;  // empty when no report is wanted
  // False when the message may have been done after all (its worker ended before reporting it).
  bool as_it_was = true;
};

// `written`: where the message's new version was put, if one was.
FinishedMessage Finish(const std::string& path, const qvmail::MessageOutcome& outcome,
                       const std::optional<std::string>& written, bool report_wanted) {
  FinishedMessage finished{outcome.failed, outcome.reason, outcome.verdict, {}, true};
  if (report_wanted) {
    try {
      finished.report_line = FormatReportLine(ReportLine(path, outcome, &written));
    } catch (...) {
      finished.report_line = "{\"file\":null,\"error\":\"the report line could not be made\"}\n";
    }
  }
  return finished;
}

void PutField(std::string& bytes, std::string_view field) {
  const uint64_t size = field.size();
  bytes.append(reinterpret_cast<const char*>(&size), sizeof size);
  bytes.append(field);
}

std::string_view TakeField(std::string_view& bytes) {
  uint64_t size = 0;
  if (bytes.size() < sizeof size) throw std::runtime_error("a worker's result is cut short");
  std::memcpy(&size, bytes.data(), sizeof size);
  bytes.remove_prefix(sizeof size);
  if (bytes.size() < size) throw std::runtime_error("a worker's result is cut short");
  const std::string_view field = bytes.substr(0, size);
  bytes.remove_prefix(size);
  return field;
}

std::string Encode(const FinishedMessage& finished) {
  std::string bytes(1, finished.failed ? '1' : '0');
  PutField(bytes, finished.reason);
  PutField(bytes, finished.verdict);
  PutField(bytes, finished.report_line);
  return bytes;
}

FinishedMessage Decode(std::string_view bytes) {
  FinishedMessage finished;
  if (bytes.empty()) throw std::runtime_error("a worker's result is empty");
  finished.failed = bytes.front() == '1';
  bytes.remove_prefix(1);
  finished.reason = TakeField(bytes);
  finished.verdict = TakeField(bytes);
  finished.report_line = TakeField(bytes);
  return finished;
}

// The messages of a batch, processed in this process, one at a time (their groups committed
// behind them); `finished` is called for one message at a time.
void ProcessHere(Setup& setup, const std::vector<MessageFile>& messages, OutputGroup& output,
                 const std::function<void(size_t, FinishedMessage)>& finished) {
  const bool report_wanted = setup.report.wanted();
  std::mutex finishing;
  for (size_t i = 0; i < messages.size(); ++i) {
    ProcessFile(setup, messages[i], output,
                [&, i](qvmail::MessageOutcome outcome, std::optional<std::string> written) {
                  FinishedMessage message = Finish(messages[i].path, outcome, written,
                                                   report_wanted);
                  std::lock_guard<std::mutex> lock(finishing);
                  finished(i, std::move(message));
                });
  }
  output.Flush();
}

// The messages of a batch, processed by `workers` processes forked from this one. A message
// whose worker ended before reporting it counts as failed: it is as it was or done (messages
// are only ever replaced whole), and which of the two is not known. Returns kExitBroken when a
// worker found host objects left alive, kExitSomeFailed when a worker did not end well, else
// kExitDone.
int ProcessInWorkers(Setup& setup, const std::vector<MessageFile>& messages, size_t workers,
                     OutputGroup& output,
                     const std::function<void(size_t, FinishedMessage)>& finished) {
  const bool report_wanted = setup.report.wanted();
  // What the workers inherit unwritten would be written once by each of them.
  std::fflush(nullptr);
  const WorkerRun run = RunInWorkers(
      messages.size(), workers,
      [&](const TakeItem& take, const SendResult& send) {
        const standin::LiveCounts alive = standin::GetLiveCounts();
        // An outcome is handed over from inside a group's commit, which must not throw; one
        // that cannot be is missing in the batch, and so failed there.
        // (Outcomes come from this thread and from the one committing groups behind it.)
        std::mutex sending;
        bool unsent = false;
        while (const std::optional<size_t> i = take()) {
          ProcessFile(setup, messages[*i], output,
                      [&, index = *i](qvmail::MessageOutcome outcome,
                                      std::optional<std::string> written) {
            try {
              const std::string bytes =
                  Encode(Finish(messages[index].path, outcome, written, report_wanted));
              std::lock_guard<std::mutex> lock(sending);
              send(index, bytes);
            } catch (...) {
              std::lock_guard<std::mutex> lock(sending);
              unsent = true;
            }
          });
        }
        output.Flush();
        if (!(standin::GetLiveCounts() == alive)) {
          Say("host objects still alive in a worker process after its messages were done");
          return kExitBroken;
        }
        return unsent ? kExitSomeFailed : kExitDone;
      },
      [&](size_t i, std::string_view bytes) {
        FinishedMessage message;
        try {
          message = Decode(bytes);
        } catch (const std::exception& error) {
          qvmail::MessageOutcome outcome;
          outcome.Fail(error.what());
          message = Finish(messages[i].path, outcome, std::nullopt, report_wanted);
        }
        finished(i, std::move(message));
      });
  for (const std::string& failure : run.failures) Say(failure);
  for (const WorkerRun::Missing& missing : run.missing) {
    qvmail::MessageOutcome outcome;
    outcome.Fail(missing.taken ? "its worker process ended before reporting it: the message is "
                                 "as it was, or done if its group was put in place"
                               : "not processed: every worker process had ended");
    FinishedMessage message =
        Finish(messages[missing.index].path, outcome, std::nullopt, report_wanted);
    message.as_it_was = !missing.taken;
    finished(missing.index, std::move(message));
  }
  if (run.worst_status == kExitBroken) return kExitBroken;
  return run.failures.empty() ? kExitDone : kExitSomeFailed;
}

int RunBatch(Setup& setup, const std::vector<MessageFile>& messages) {
  const bool shown = setup.request.progress || isatty(STDERR_FILENO) == 1;
  Progress progress(messages.size(), shown);
  bool any_failed = false;
  const auto finished = [&](size_t i, FinishedMessage message) {
    if (message.failed) {
      any_failed = true;
      Say(messages[i].path + ": " + message.reason + (message.as_it_was ? "; left as it was" : ""));
    }
    if (setup.report.wanted()) setup.report.Put(i, std::move(message.report_line));
    progress.Finished(message.verdict);
  };
  OutputGroup output(setup.request.output_dir, GroupLimits{});
  for (size_t i = 0; i < messages.size(); ++i) {
    if (i == 0 || messages[i].maildir != messages[i - 1].maildir) {
      output.RemoveLeftoversFor(messages[i]);
    }
  }
  const size_t workers = std::min<size_t>(setup.request.jobs, messages.size());
  int status = kExitDone;
  if (workers <= 1) {
    ProcessHere(setup, messages, output, finished);
  } else {
    status = ProcessInWorkers(setup, messages, workers, output, finished);
  }
  progress.Summarise();
  if (status != kExitDone) return status;
  return any_failed ? kExitSomeFailed : kExitDone;
}

qvmail::EngineOptions EngineOptionsOf(const ScanRequest& request) {
  qvmail::EngineOptions options;
  options.database = request.database;
  options.test_signatures = qvmail::DefaultTestSignatures();
  options.limits = request.limits;
  options.alerts = request.alerts;
  options.temp_root = request.tmpdir;
  options.allow_list = request.allow_list;
  return options;
}

std::unique_ptr<qvservice::EngineHolder> LoadEngine(const ScanRequest& request,
                                                     const qvservice::LogSink& log) {
  const qvmail::EngineOptions options = EngineOptionsOf(request);
  try {
    if (log) {
      return std::make_unique<qvservice::EngineHolder>(
          options,
          [log](const std::string& line) {
            const bool error = line.find("LibClamAV Error") != std::string::npos;
            log(error ? qvservice::LogPriority::kError : qvservice::LogPriority::kWarning,
                "engine: " + line);
          },
          log, request.engine_policy);
    }
    return std::make_unique<qvservice::EngineHolder>(
        options, [](const std::string& line) { Say("engine: " + line); },
        [](qvservice::LogPriority, std::string_view line) { Say(std::string(line)); });
  } catch (const qvmail::EngineError& error) {
    throw SetupError(error.what());
  }
}

// Sets up what every command of qvmail runs the pipeline with, as `qvmail scan` does: the event
// file, GMime, the engine, the plug-in (initialised) and the host capture; runs `work` with
// them; then deinitialises and releases the plug-in and the engine and audits the host's
// objects. Returns work's status, or kExitBroken when host objects are left. Throws
// SetupError before `work` runs.
int WithPipeline(const ScanRequest& request, const PipelineWork& work,
                 const qvservice::LogSink& engine_log = {}) {
  OutputFile events_file;
  if (!request.host.events.empty()) OpenForWriting(request.host.events, events_file);

  qvmail::MimeLibrary mime;
  std::unique_ptr<qvservice::EngineHolder> engines = LoadEngine(request, engine_log);
  std::unique_ptr<hostkit::Plugin> plugin;
  try {
    plugin = hostkit::Plugin::Load(hostkit::ResolvePluginPath(request.host.plugin, "QVMAIL_PLUGIN"));
  } catch (const std::runtime_error& error) {
    throw SetupError(error.what());
  }

  std::optional<hostkit::EventLog> echo;
  if (events_file.file != nullptr || request.host.trace_level_given) echo.emplace(events_file.file);
  int status = kExitDone;
  {
    qvmail::HostCapture capture(request.host.trace, echo ? &*echo : nullptr, request.host.strict);
    if (!CallEntry("initialise", [&] { return plugin->Initialise(); })) {
      throw SetupError(plugin->path() + ": the plug-in's initialise entry threw");
    }

    const qvmail::PipelineOptions options = PipelineOptionsOf(request);
    status = work(PipelineService{*engines, *plugin, options});

    if (!CallEntry("deinitialise", [&] { return plugin->Deinitialise(); })) {
      Say(plugin->path() + ": the plug-in's deinitialise entry threw");
    }
  }
  plugin.reset();
  engines.reset();
  const standin::LiveCounts counts = standin::GetLiveCounts();
  if (echo) echo->Audit(counts);
  if (!counts.AllZero()) {
    Say("host objects still alive after everything was released");
    return kExitBroken;
  }
  return status;
}

int Run(const ScanRequest& request) {
  if (request.host.fault.call != 0 && request.jobs > 1) {
    throw SetupError(
        "--fault and --fault-from need --jobs 1: the stand-in host's fault plan is process-wide");
  }
  if (request.inputs.empty() && !request.output_dir.empty()) {
    throw SetupError("--output-dir needs FILE or MAILDIR arguments");
  }
  for (const auto& [name, action] : {std::pair{"--on-infected", request.actions.on_infected},
                                     std::pair{"--on-suspicious", request.actions.on_suspicious}}) {
    if (!request.inputs.empty() && action != qvmail::VerdictAction::kTag) {
      throw SetupError(std::string(name) + " " + qvmail::ActionName(action) +
                       ": only the filter form (no FILE or MAILDIR) and the milter refuse "
                       "mail; a batch tags it");
    }
  }
  std::vector<MessageFile> messages;
  try {
    // Every maildir named is held open for the run: as many as the system lets this process.
    rlimit files {};
    if (!request.inputs.empty() && ::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
        files.rlim_cur < files.rlim_max) {
      files.rlim_cur = files.rlim_max;
      (void)::setrlimit(RLIMIT_NOFILE, &files);
    }
    messages = ListMessages(request.inputs, request.output_dir);
  } catch (const InputError& error) {
    throw SetupError(error.what());
  }
  StopForTest("listed");
  OutputFile report_file;
  if (!request.report.empty()) OpenForWriting(request.report, report_file);
  ReportWriter report(report_file.file);

  int status = WithPipeline(request, [&](const PipelineService& service) {
    const std::shared_ptr<const qvmail::ScanEngine> engine = service.engines.Current();
    // Once per run; the filter form runs once per message, and says nothing of it.
    if (engine->info().test_signatures_only && !request.inputs.empty()) {
      Say(qvservice::TestSignaturesWarning(engine->info()));
    }
    Setup setup{request, *engine, service.plugin, service.options, report};
    return request.inputs.empty() ? RunFilter(setup) : RunBatch(setup, messages);
  });
  if (report.failed()) {
    Say(request.report + ": cannot write the whole report");
    if (status == kExitDone) status = request.inputs.empty() ? kExitDone : kExitSomeFailed;
  }
  return status;
}

}  // namespace

namespace {

// Runs `work`, turning what escapes it into one line on standard error and an exit status:
// kExitUsage for a setup error, `otherwise` for any other failure.
template <class Work>
int ReportingFailures(int otherwise, Work&& work, const qvservice::LogSink& also = {}) {
  const auto report = [&also](const std::string& line) {
    Say(line);
    if (also) also(qvservice::LogPriority::kError, line);
  };
  try {
    return work();
  } catch (const SetupError& error) {
    report(error.what());
    return kExitUsage;
  } catch (const std::bad_alloc&) {
    report("out of memory");
  } catch (const std::exception& error) {
    report(error.what());
  }
  return otherwise;
}

}  // namespace

int RunScan(const ScanRequest& request) {
  // Messages are written only whole, so every one is as it was or done; the filter form wrote
  // nothing, so the message is to be tried again.
  return ReportingFailures(request.inputs.empty() ? kExitTempFail : kExitSomeFailed,
                           [&] { return Run(request); });
}

int PrintVersions(const ScanRequest& request, const std::string& banner) {
  std::string text = banner + "\nlibclamav " + qvmail::EngineVersion() + "\n";
  const qvmail::EngineOptions options = EngineOptionsOf(request);
  std::optional<std::string> failure;
  try {
    const std::unique_ptr<qvmail::ScanEngine> engine = qvmail::ScanEngine::Load(options, nullptr);
    const qvmail::EngineInfo& info = engine->info();
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    text += "database " + info.database + ": " + std::to_string(info.signatures) + " signatures" +
            (info.test_signatures_only ? " (the project's test signatures only)" : "") +
            ", age " + qvservice::DatabaseAge(info, now) + "\n";
    for (const qvmail::DatabaseVersion& version : info.versions) {
      text += "database " + version.file + ": version " + std::to_string(version.version) + ", " +
              std::to_string(version.signatures) + " signatures, built " + version.built + "\n";
    }
  } catch (const qvmail::EngineError& error) {
    failure = error.what();
  } catch (const std::exception& error) {
    failure = error.what();
  }
  const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
  if (!written || std::fflush(stdout) != 0) {
    Say("<stdout>: cannot write the versions");
    return 1;
  }
  if (failure) {
    Say(*failure);
    return kExitUsage;
  }
  return kExitDone;
}

int RunWithPipeline(const ScanRequest& request, const PipelineWork& work,
                    const qvservice::LogSink& engine_log, const qvservice::LogSink& failure_log) {
  return ReportingFailures(1, [&] { return WithPipeline(request, work, engine_log); }, failure_log);
}

}  // namespace qvmail_cmd
