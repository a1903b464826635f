/*
 * Tests how message processing stands up to host calls that fail. RunSweep calls Sweep, which
 * loads the messages, engine and plug-in before the first run and then hands each message to
 * SweepMessage. There a run without a fault gives the number of host calls, and that number sets
 * how many faulted runs follow. After each run CheckRun rebuilds the expected output from the raw
 * bytes, and the live host objects are compared with the count taken before it. The failures
 * gathered in Totals and a last count of live objects decide the exit status.
 */
#include "qvmail/sweep_command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>

#include "host/holder.h"
#include "hostkit/plugin.h"
#include "mail/host_capture.h"
#include "mail/mail_message.h"
#include "mail/mail_text.h"
#include "mail/message_edit.h"
#include "mail/pipeline.h"
#include "mail/plugin_judgement.h"
#include "mail/verdict.h"
#include "qvmail/log_line.h"
#include "qvmail/report.h"
#include "qvmail/whole_file.h"
#include "runtime/files.h"
#include "standin/standin_control.h"

namespace qvmail_cmd {
namespace {

// Marks a failure that comes before the first run, so that RunSweep can return 2 for it and 1 for
// other exceptions.
class SweepSetupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ReadWholeFile gives its reason without the path, so the path is put in front here.
std::string ReadFile(const std::string& path) {
  std::string bytes;
  if (const std::optional<std::string> unread = ReadWholeFile(path, bytes)) {
    throw SweepSetupError(path + ": " + *unread);
  }
  return bytes;
}

// Any name but the three tested, "error" included, selects kHostError; no name is rejected here.
standin::FaultKind KindNamed(const std::string& name) {
  if (name == "null") return standin::FaultKind::kNullError;
  if (name == "bad_alloc") return standin::FaultKind::kBadAlloc;
  if (name == "std") return standin::FaultKind::kStdException;
  return standin::FaultKind::kHostError;
}

// Empty when the run ended in a sound message; else one line saying what is wrong.
//
// Sound: the message failed (it is left as it was), or its output is the input with only the
// Subject field (and the verdict header) changed: for a verdict of the statuses, the Subject
// being exactly that verdict's tag of the whole old subject as the tree held it (or, where every
// Subject field already carried that tag, left as it was); for none, the Subject unchanged.
std::string CheckRun(const std::string& raw, const qvmail::PipelineOptions& options,
                     const qvmail::MessageOutcome& outcome) {
  if (outcome.failed) return "";
  // The same edits are made to a copy of the input, so the comparison below covers every byte and
  // also shows a change outside the Subject.
  std::string expected = raw;
  if (outcome.tag_kept) {
    for (const std::string& old : outcome.old_subjects) {
      // Nothing is edited in this case, so one old Subject without the tag is enough to fail the
      // run.
      if (!qvmail::CarriesTag(outcome.called_for, old)) return "kept a Subject that is not tagged";
    }
  } else if (outcome.new_subject) {
    std::vector<std::u16string> olds;
    for (const std::string& old : outcome.old_subjects) olds.push_back(qvmail::LenientUtf16(old));
    // A message without a Subject has no first old value, so an empty string is passed in its
    // place.
    expected = qvmail::ReplaceSubjects(expected, olds.empty() ? std::u16string() : olds.front(),
                                       qvmail::LenientUtf16(*outcome.new_subject), olds);
  }
  // The header is expected whether the Subject was replaced, kept or left alone, so this step
  // stands outside the branches above.
  if (!options.add_header.empty()) {
    expected = qvmail::SetHeaderField(expected, options.add_header,
                                      qvmail::LenientUtf16(qvmail::VerdictFieldValue(outcome)));
  }
  if (outcome.output != expected) return "the output is not the input with the tree's subject";
  // The comparison above only shows that the output agrees with new_subject; this one checks
  // new_subject itself against what the statuses call for.
  if (outcome.new_subject == qvmail::ExpectedSubject(outcome)) return "";
  return std::string(outcome.new_subject ? "delivered with another subject" : "delivered untagged") +
         " where the statuses call for " + qvmail::VerdictName(outcome.called_for) +
         (outcome.events.failures.empty() ? ", and no failure reported" : ", after failure reports");
}

// Names the operation of the first recorded fault, as a run in kFrom mode may record several.
// Empty when no fault was recorded or the record has no operation.
std::string Operation(const qvmail::MessageOutcome& outcome) {
  if (outcome.events.faults.empty()) return "";
  const auto& first = outcome.events.faults.front();
  return first.contains("operation") ? first["operation"].get<std::string>() : "";
}

struct Totals {
  uint64_t runs = 0;
  uint64_t failed = 0;
};

// `options` is a copy, so the call number set for each run does not reach the caller's options or
// the next message.
void SweepMessage(const std::string& path, const std::string& raw, const qvmail::ScanEngine& engine,
                  const hostkit::Plugin& plugin, qvmail::PipelineOptions options,
                  std::FILE* report, Totals& totals) {
  Totals mine;
  const auto run = [&](uint64_t call) {
    options.fault.call = call;
    // Counted anew before each run and not compared with zero: objects that were already alive,
    // such as any the plug-in keeps between runs, are not blamed on this run.
    const standin::LiveCounts at_start = standin::GetLiveCounts();
    const qvmail::MessageOutcome outcome = qvmail::ProcessMessage(raw, engine, plugin, options);
    std::string problem = CheckRun(raw, options, outcome);
    // The checks run in order and the first problem found is the one kept. Call 0 stands for no
    // fault, so only the other runs must have recorded one.
    if (problem.empty() && call != 0 && outcome.events.faults.empty()) problem = "the fault never fired";
    if (problem.empty() && call == 0 && outcome.failed) problem = "failed without a fault: " + outcome.reason;
    const standin::LiveCounts now = standin::GetLiveCounts();
    if (problem.empty() && !(now == at_start)) {
      problem = "live host objects after the run: values " + std::to_string(now.values - at_start.values) +
                ", errors " + std::to_string(now.errors - at_start.errors) + ", factories " +
                std::to_string(now.factories - at_start.factories) + " more than before it";
    }
    ++mine.runs;
    if (!problem.empty()) {
      ++mine.failed;
      std::printf("%s call %llu (%s): %s\n", path.c_str(), static_cast<unsigned long long>(call),
                  Operation(outcome).c_str(), problem.c_str());
    }
    if (report != nullptr) {
      nlohmann::ordered_json line = ReportLine(path, outcome);
      line["fault"] = {{"call", call}, {"operation", Operation(outcome)}};
      // A run that passed has a null problem in the report, not an empty string.
      line["problem"] = problem.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(problem);
      const std::string text = FormatReportLine(line);
      std::fwrite(text.data(), 1, text.size(), report);
    }
    return outcome.host_calls;
  };
  // If the run without a fault makes 40 host calls, 41 runs follow in all: call 0, then calls 1 to
  // 40. The bound stays at 40 even when a faulted run makes more or fewer calls.
  const uint64_t calls = run(0);
  for (uint64_t call = 1; call <= calls; ++call) run(call);
  std::printf("%s: %llu runs, %llu passed, %llu failed\n", path.c_str(),
              static_cast<unsigned long long>(mine.runs),
              static_cast<unsigned long long>(mine.runs - mine.failed),
              static_cast<unsigned long long>(mine.failed));
  totals.runs += mine.runs;
  totals.failed += mine.failed;
}

int Sweep(const SweepRequest& request) {
  std::vector<std::string> messages;
  // All messages are read before the report is opened, as "wb" empties an existing file: an
  // unreadable message leaves an old report as it was.
  for (const std::string& path : request.messages) messages.push_back(ReadFile(path));
  // Stays null when no report is asked for, which makes SweepMessage skip the report lines;
  // unique_ptr does not call fclose on null.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> report(nullptr, std::fclose);
  if (!request.report.empty()) {
    report.reset(qv::OpenFile(request.report, "wb"));
    if (!report) throw SweepSetupError(request.report + ": cannot write: " + std::strerror(errno));
  }
  qvmail::MimeLibrary mime;
  qvmail::EngineOptions engine_options;
  engine_options.database = request.database;
  engine_options.test_signatures = qvmail::DefaultTestSignatures();
  std::unique_ptr<qvmail::ScanEngine> engine;
  try {
    engine = qvmail::ScanEngine::Load(engine_options, qvmail::EngineLog());
  } catch (const qvmail::EngineError& error) {
    // Rethrown as a setup error so that a bad database ends with status 2; the plug-in's load
    // error below is treated alike.
    throw SweepSetupError(error.what());
  }
  std::unique_ptr<hostkit::Plugin> plugin;
  try {
    plugin = hostkit::Plugin::Load(hostkit::ResolvePluginPath(request.host.plugin, "QVMAIL_PLUGIN"));
  } catch (const std::runtime_error& error) {
    throw SweepSetupError(error.what());
  }

  // Settings common to all runs; only fault.call is left for SweepMessage to fill in.
  qvmail::PipelineOptions options;
  options.add_header = request.add_header;
  options.fault_scope = qvmail::FaultScope::kMessage;
  options.fault.kind = KindNamed(request.fault_kind);
  options.fault.mode = request.from ? standin::FaultMode::kFrom : standin::FaultMode::kOnce;
  Totals totals;
  {
    // Traces and failure reports by the thousand: into each run's record, not to the terminal.
    qvmail::HostCapture capture(request.host.trace, nullptr, request.host.strict);
    // Initialised once for all messages, and inside the capture's scope, as is Deinitialise, so
    // that the capture is in place for both.
    plugin->Initialise();
    for (size_t m = 0; m < messages.size(); ++m) {
      SweepMessage(request.messages[m], messages[m], *engine, *plugin, options, report.get(), totals);
    }
    plugin->Deinitialise();
  }
  // Released by hand before the count below, which would otherwise include host objects that the
  // plug-in or the engine still held.
  plugin.reset();
  engine.reset();
  std::printf("%llu runs, %llu passed, %llu failed\n", static_cast<unsigned long long>(totals.runs),
              static_cast<unsigned long long>(totals.runs - totals.failed),
              static_cast<unsigned long long>(totals.failed));
  // Finds what the comparison within each run leaves out, such as an object made by Initialise and
  // not released. It gives status 1 even when every run passed.
  if (!standin::GetLiveCounts().AllZero()) {
    std::fputs("qvmail: host objects still alive after everything was released\n", stderr);
    return 1;
  }
  return totals.failed == 0 ? 0 : 1;
}

}  // namespace

int RunSweep(const SweepRequest& request) {
  try {
    return Sweep(request);
  } catch (const SweepSetupError& error) {
    // This handler has to come first: SweepSetupError is also a std::exception, and the handler
    // below would return 1 for it.
    Say(error.what());
    return 2;
  } catch (const std::exception& error) {
    Say(error.what());
    return 1;
  }
}

}  // namespace qvmail_cmd
