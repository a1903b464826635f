// The one pipeline a message goes through, whichever front end received it (the pipe filter,
// the batch over files and maildirs, the milter):
//
//   1. analyse its MIME structure (the leaf parts; a message without structure is one part);
//   2. scan every part's decoded content with the engine;
//   3. with strip_infected, replace each part holding an infected object by a notice; those
//      objects then carry status 2 (disinfected);
//   3a. scan what other readers read otherwise (mail/second_reading.h): a preamble or epilogue,
//      the message by its first duplicate fields, and when the reading is in doubt the whole
//      message as the engine reads it; each reading that finds something (the engine's always)
//      is one more part, never stripped. They read the message as it is delivered (stripped);
//   4. fill the message's parameter tree as the mail host does and call the plug-in part by
//      part, \CurrentPart set to the part's number before each call;
//   5. judge the plug-in's run (JudgePluginRun): a run that failed, or reported failures and
//      left a result other than the one the statuses call for, is a failure of ours;
//   6. when the plug-in set ParametersChanged, make its change of the tree's SUBJECT (the first
//      Subject field's text) to every Subject field, each with its own text (ReplaceSubjects);
//      with add_header (and request_header), replace every field of that name by one naming the
//      verdict and the detections (SetHeaderField), so that no field a sender wrote passes for
//      ours.
//
// Only the Subject fields, the verdict field and stripped parts change; every other byte of the
// message stays as it was. A failure of ours anywhere gives `failed` and no output: the caller
// keeps the message as it was. A part the engine could not scan for want of our own resources
// (ScanResourceError: memory, a full temporary disk) is such a failure, with the reason
// "part <n>: scan engine: <the engine's reason>", never a verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostkit/host_session.h"
#include "hostkit/plugin.h"
#include "mail/message_size.h"
#include "mail/host_capture.h"
#include "mail/scan_engine.h"
#include "mail/verdict.h"

namespace qvmail {

// Which parameter-service calls of a message a fault plan counts.
enum class FaultScope {
  // The plug-in's own calls (across its part calls); the host's filling of the tree between
  // them is never counted or faulted.
  kPlugin,
  // Every call of the message: the host building the tree, each part's plug-in call, and the
  // host reading the result back. A failure in the host's own part fails the message (left as
  // it was). For the fault sweep; MessageOutcome::host_calls tells how many calls there were.
  kMessage,
};

// Settings for every message; made once and shared read-only by every thread.
struct PipelineOptions {
  bool strip_infected = false;
  // The name of the header field to add ("X-Qv-Verdict"); empty: none is added.
  std::string add_header;
  // A second verdict field, one a request asked for (a scan daemon's client's --add-header);
  // empty: none. It and add_header both apply, each replacing every field of its name.
  std::string request_header;
  // The command passed to the plug-in's call entry.
  std::u16string command = u"CHANGE_SUBJECT_FILTER";
  // The stand-in host's fault plan, counted as `fault_scope` says. The plan is process-wide:
  // with a fault planned, messages must go through one at a time.
  hostkit::FaultOptions fault;
  FaultScope fault_scope = FaultScope::kPlugin;
  // Messages longer than this are not processed (failed, left as they were).
  uint64_t max_message_size = kDefaultMaxMessageSize;
  // The plug-in's trace lines are collected into MessageOutcome::events (for a report); false:
  // events.trace stays empty. Failure reports and faults are always collected.
  bool trace_events = true;
};

// How the reason of a message past its scan deadline begins (MessageOutcome::reason).
inline constexpr std::string_view kPastDeadline = "not scanned in time: ";
// Whether a failure's `reason` is that of a message past its scan deadline.
inline bool PastDeadline(std::string_view reason) {
  return reason.substr(0, kPastDeadline.size()) == kPastDeadline;
}

struct PartOutcome {
  std::string content_type;   // "type/subtype"
  std::string file_name;      // UTF-8, empty when none
  uint64_t size = 0;          // bytes of decoded content
  bool stripped = false;      // replaced by a notice
  std::vector<ScannedObject> objects;  // statuses as given to the plug-in
};

// One entry's result: "call" with the part number, or an exception that left it.
struct EntryResult {
  int32_t part = 0;
  int32_t code = 0;
  std::string thrown;  // what left the entry; empty when it returned `code`
};

struct MessageOutcome {
  // A failure of ours: nothing is to be written, the message stays as it was.
  bool failed = false;
  std::string reason;  // one line, when failed

  std::string output;   // the message to deliver, when not failed
  bool changed = false;  // output differs from the input
  // VerdictName(called_for): "infected", "suspicious", "disinfected" or "clean" (nothing to
  // report); "failed" when failed.
  std::string verdict;
  // The verdict the statuses given to the plug-in call for (after stripping), as the filter
  // folds them; kNone until the parts are scanned.
  Verdict called_for = Verdict::kNone;
  std::optional<std::string> old_subject;  // UTF-8; the first Subject field's text
  std::vector<std::string> old_subjects;   // UTF-8; every Subject field's text, in order
  // UTF-8: the tree's SUBJECT when the plug-in set ParametersChanged; unless failed or
  // tag_kept, the Subject fields were rewritten with it.
  std::optional<std::string> new_subject;
  // The plug-in tagged the subject as the verdict calls for, and every Subject field already
  // carried that verdict's tag (CarriesTag; a stage before, such as the milter, tagged it): the
  // fields were left as they were, so a message scanned twice is tagged once.
  bool tag_kept = false;
  bool structured = true;  // false: scanned whole as one part
  // The rules of a plain message it breaks (mail/plain_message.h), one line each; empty: it is
  // plain, and was not read a second time by the engine.
  std::vector<std::string> doubts;
  // The first of them by offset ("two Content-Type fields at byte 209"); empty when plain.
  std::string broken_rule;
  std::vector<PartOutcome> parts;
  std::vector<std::string> detections;  // every detection, in order, without repeats
  // Every detection the allow-list dropped (ScannedObject::allowed), in order, without repeats.
  std::vector<std::string> allowed;
  std::vector<EntryResult> results;
  HostEvents events;
  // With FaultScope::kMessage: the parameter-service calls the message made (counted whether or
  // not a fault was planned). 0 otherwise.
  uint64_t host_calls = 0;

  // Makes this the outcome of a failure of ours for `why` (one line): failed, verdict "failed",
  // nothing to write. What was found on the way (parts, results, events) is kept for the report.
  void Fail(std::string why) {
    failed = true;
    reason = std::move(why);
    verdict = "failed";
    output.clear();
    changed = false;
  }
};

// Runs the pipeline on `raw`. `engine` and `plugin` are shared; both may be used by many
// threads at once. A HostCapture must live (the plug-in's events are collected per thread into
// the outcome). Never throws: every failure becomes `failed`.
MessageOutcome ProcessMessage(std::string_view raw, const ScanEngine& engine,
                              const hostkit::Plugin& plugin, const PipelineOptions& options);

// The value of the added header field: the verdict, then "; " and VerdictNames
// (mail/verdict_action.h) joined by ", "
// when there are any ("suspicious; Heuristics.Encrypted.Zip").
std::string VerdictFieldValue(const MessageOutcome& outcome);


}  // namespace qvmail
