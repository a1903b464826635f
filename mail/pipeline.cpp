#include "mail/pipeline.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <new>
#include <utility>

#include "mail/content_scan.h"
#include "mail/mail_message.h"
#include "mail/mail_text.h"
#include "mail/message_edit.h"
#include "mail/message_tree.h"
#include "mail/plugin_judgement.h"
#include "mail/second_reading.h"
#include "mail/verdict.h"
#include "mail/verdict_action.h"
#include "runtime/wide.h"
#include "standin/standin_control.h"

namespace qvmail {
namespace {

// A failure of ours, with its one-line reason.
class MessageFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The time a message may take to be read and scanned: the engine's per-scan limit
// (EngineLimits::max_scan_seconds), counted from the message's start and checked between
// readings; a single scan is bounded by the engine itself.
class MessageDeadline final {
 public:
  explicit MessageDeadline(uint32_t seconds)
      : seconds_(seconds), at_(std::chrono::steady_clock::now() + std::chrono::seconds(seconds)) {}
  // Throws MessageFailure once the deadline has passed.
  void Check() const {
    if (std::chrono::steady_clock::now() >= at_) throw Failure();
  }
  MessageFailure Failure() const {
    return MessageFailure(std::string(kPastDeadline) + "past the scan deadline of " +
                          std::to_string(seconds_) + " s");
  }

 private:
  uint32_t seconds_;
  std::chrono::steady_clock::time_point at_;
};

std::string JoinNames(const std::vector<std::string>& names, const char* separator) {
  std::string joined;
  for (const std::string& name : names) {
    if (!joined.empty()) joined += separator;
    joined += name;
  }
  return joined;
}

void AddOnce(std::vector<std::string>& list, const std::string& name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(name);
}

// The notice that takes an infected part's place: one line of text, then one line per
// detection and object, so that short names keep the notice plain 7-bit text.
std::u16string StripNotice(const PartOutcome& part) {
  std::vector<std::string> found;
  for (const ScannedObject& object : part.objects) {
    if (object.status != ObjectStatus::kInfected) continue;
    for (const std::string& detection : object.detections) {
      AddOnce(found, detection + " in " + object.name);
    }
  }
  return LenientUtf16("This part was removed because it was infected:\n" + JoinNames(found, "\n"));
}

// Fills each part's record from the analysis and the engine.
void ScanParts(const ParsedMessage& parsed, const ScanEngine& engine,
               const MessageDeadline& deadline, MessageOutcome& outcome) {
  for (const MailPart& part : parsed.parts) {
    deadline.Check();
    PartOutcome record;
    record.content_type = part.content_type;
    record.file_name = part.file_name;
    record.size = part.content.size();
    try {
      record.objects = ScanPart(engine, part);
    } catch (const ScanResourceError& error) {
      throw MessageFailure("part " + std::to_string(outcome.parts.size() + 1) + ": " +
                           error.what());
    } catch (const ScanTimeError&) {
      throw deadline.Failure();
    }
    outcome.parts.push_back(std::move(record));
  }
  // A message whose structure was not analysed because of a limit is one part, scanned as raw
  // bytes: its attachments were never decoded, so it is not scanned fully.
  if (!parsed.limit_reached.empty() && !outcome.parts.empty()) {
    ScannedObject& whole = outcome.parts.front().objects.front();
    if (whole.status == ObjectStatus::kClean) whole.status = ObjectStatus::kIncomplete;
    if (!whole.incomplete.empty()) whole.incomplete += ", ";
    whole.incomplete += parsed.limit_reached;
  }
}

// Replaces the parts with an infected object by a notice; the infected objects of the parts
// stripped become disinfected. Gives the message with the parts stripped.
std::string StripInfected(std::string_view raw, const ParsedMessage& parsed,
                          MessageOutcome& outcome) {
  std::vector<std::pair<size_t, std::u16string>> notices;
  for (size_t p = 0; p < outcome.parts.size(); ++p) {
    const PartOutcome& part = outcome.parts[p];
    const bool infected =
        std::any_of(part.objects.begin(), part.objects.end(), [](const ScannedObject& object) {
          return object.status == ObjectStatus::kInfected;
        });
    if (infected) notices.emplace_back(p, StripNotice(part));
  }
  if (notices.empty()) return std::string(raw);
  StripResult stripped = StripParts(raw, parsed, notices);
  for (const auto& [index, notice] : notices) {
    if (std::find(stripped.unstripped.begin(), stripped.unstripped.end(), index) !=
        stripped.unstripped.end()) {
      continue;
    }
    PartOutcome& part = outcome.parts[index];
    part.stripped = true;
    for (ScannedObject& object : part.objects) {
      if (object.status == ObjectStatus::kInfected) object.status = ObjectStatus::kDisinfected;
    }
  }
  return std::move(stripped.message);
}

TreeAttributes AttributesOf(const MailHeaders& headers) {
  TreeAttributes attributes;
  attributes.subject = headers.subject;
  attributes.from = headers.from;
  attributes.to = headers.to;
  attributes.date = headers.date;
  attributes.message_id = headers.message_id;
  return attributes;
}

TreePart TreePartOf(const PartOutcome& part) {
  TreePart tree_part;
  tree_part.content_type = LenientUtf16(part.content_type);
  tree_part.file_name = LenientUtf16(part.file_name);
  tree_part.size = part.size;
  for (const ScannedObject& object : part.objects) {
    TreeObject tree_object;
    tree_object.name = LenientUtf16(object.name);
    tree_object.status = static_cast<int32_t>(object.status);
    tree_object.detections = LenientUtf16(JoinNames(object.detections, ","));
    tree_part.objects.push_back(std::move(tree_object));
  }
  return tree_part;
}

// The fault plan over the plug-in's own calls: armed before each of its calls with what is left
// of the count, disarmed after, so that the host's filling of the tree between calls is never
// counted or faulted.
class PluginFaults final {
 public:
  explicit PluginFaults(const hostkit::FaultOptions& fault, bool active)
      : fault_(fault), active_(active) {}

  void Arm() {
    armed_ = false;
    if (!active_ || fault_.call == 0) return;
    if (fired_ && fault_.mode == standin::FaultMode::kFrom) {
      standin::ArmFault(1, fault_.mode, fault_.kind);
    } else if (!fired_ && calls_ < fault_.call) {
      standin::ArmFault(fault_.call - calls_, fault_.mode, fault_.kind);
    } else {
      return;
    }
    armed_ = true;
  }

  void Disarm() {
    if (!armed_) return;
    calls_ += standin::GetCallCount();
    if (standin::GetFaultReport().fired) fired_ = true;
    standin::DisarmFault();
    armed_ = false;
  }

 private:
  hostkit::FaultOptions fault_;
  bool active_;
  uint64_t calls_ = 0;
  bool fired_ = false;
  bool armed_ = false;
};

std::string ThrownText(const char* entry) {
  try {
    throw;
  } catch (QVERR::Error* error) {
    qv::Holder<QVERR::Error> held(error);
    return std::string(entry) + " threw a host error" +
           (error != nullptr ? ": " + qv::ToUtf8(standin::DescribeError(error).text) : "");
  } catch (const std::bad_alloc&) {
    return std::string(entry) + " threw std::bad_alloc";
  } catch (const std::exception& exception) {
    return std::string(entry) + " threw: " + exception.what();
  } catch (...) {
    return std::string(entry) + " threw an exception of unknown type";
  }
}

// The fault plan over every call of the message, armed while it lives; the calls it counted go
// to `calls` when it ends, however it ends.
class MessageFaults final {
 public:
  MessageFaults(const PipelineOptions& options, uint64_t& calls)
      : active_(options.fault_scope == FaultScope::kMessage), calls_(calls) {
    if (active_) standin::ArmFault(options.fault.call, options.fault.mode, options.fault.kind);
  }
  ~MessageFaults() {
    if (!active_) return;
    calls_ = standin::GetCallCount();
    standin::DisarmFault();
  }
  MessageFaults(const MessageFaults&) = delete;
  MessageFaults& operator=(const MessageFaults&) = delete;

 private:
  bool active_;
  uint64_t& calls_;
};

// Calls the plug-in once per part, up to the first call that throws or returns other than 100;
// gives the subject to write, or nothing when the plug-in did not set ParametersChanged (or a
// call failed: JudgePluginRun tells).
std::optional<std::u16string> RunPlugin(const hostkit::Plugin& plugin,
                                        const PipelineOptions& options,
                                        const MailHeaders& headers, MessageOutcome& outcome) {
  MessageFaults message_faults(options, outcome.host_calls);
  MessageTree tree;
  const auto num_parts = static_cast<int32_t>(
      std::min<size_t>(outcome.parts.size(), std::numeric_limits<int32_t>::max()));
  tree.AddMessage(AttributesOf(headers), num_parts);
  PluginFaults faults(options.fault, options.fault_scope == FaultScope::kPlugin);
  for (int32_t p = 1; p <= num_parts; ++p) {
    tree.AddPart(p, TreePartOf(outcome.parts[static_cast<size_t>(p - 1)]));
    tree.SetCurrentPart(p);
    EntryResult result;
    result.part = p;
    faults.Arm();
    try {
      result.code = plugin.Call(options.command.c_str(), tree.root());
    } catch (...) {
      result.thrown = ThrownText("the plug-in's call");
    }
    faults.Disarm();
    Echo([&](hostkit::EventLog& log) {
      if (result.thrown.empty()) {
        log.Result("call", result.code);
      } else {
        log.Thrown(nullptr, result.thrown.c_str(), "call");
      }
    });
    outcome.results.push_back(result);
    if (!result.thrown.empty() || result.code != 100) return std::nullopt;
  }
  if (!tree.ParametersChanged()) return std::nullopt;
  std::optional<std::u16string> subject = tree.Subject();
  if (!subject) throw MessageFailure("the plug-in set ParametersChanged without a SUBJECT");
  return subject;
}

Verdict VerdictOfStatuses(const std::vector<PartOutcome>& parts) {
  Verdict verdict = Verdict::kNone;
  for (const PartOutcome& part : parts) {
    for (const ScannedObject& object : part.objects) {
      verdict = FoldStatus(verdict, static_cast<int32_t>(object.status));
    }
  }
  return verdict;
}

void Process(std::string_view raw, const ScanEngine& engine, const hostkit::Plugin& plugin,
             const PipelineOptions& options, MessageOutcome& outcome) {
  if (raw.size() > options.max_message_size) {
    throw MessageFailure("the message has " + std::to_string(raw.size()) +
                         " bytes, more than the limit of " +
                         std::to_string(options.max_message_size));
  }
  const MessageDeadline deadline(engine.limits().max_scan_seconds);
  const ParsedMessage parsed = AnalyseMessage(raw);
  outcome.structured = parsed.structured;
  if (parsed.headers.subject) outcome.old_subject = qv::ToUtf8(*parsed.headers.subject);
  for (const std::u16string& text : parsed.headers.subjects) outcome.old_subjects.push_back(qv::ToUtf8(text));
  ScanParts(parsed, engine, deadline, outcome);
  std::string output =
      options.strip_infected ? StripInfected(raw, parsed, outcome) : std::string(raw);
  // The other readings read the message as it is delivered: stripped parts are gone from it.
  const std::optional<ParsedMessage> stripped =
      output != raw ? std::optional<ParsedMessage>(AnalyseMessage(output)) : std::nullopt;
  outcome.doubts = (stripped ? *stripped : parsed).doubts;
  outcome.broken_rule = (stripped ? *stripped : parsed).broken_rule;
  deadline.Check();
  try {
    ReadOtherwise(output, stripped ? *stripped : parsed, engine, outcome.parts);
  } catch (const ScanResourceError& error) {
    throw MessageFailure(std::string("another reading: ") + error.what());
  } catch (const ScanTimeError&) {
    throw deadline.Failure();
  }
  deadline.Check();
  for (const PartOutcome& part : outcome.parts) {
    for (const ScannedObject& object : part.objects) {
      for (const std::string& detection : object.detections) AddOnce(outcome.detections, detection);
      for (const std::string& allowed : object.allowed) AddOnce(outcome.allowed, allowed);
    }
  }

  outcome.called_for = VerdictOfStatuses(outcome.parts);
  const std::optional<std::u16string> subject =
      RunPlugin(plugin, options, parsed.headers, outcome);
  if (subject) outcome.new_subject = qv::ToUtf8(*subject);
  if (const std::optional<std::string> why = JudgePluginRun(outcome)) throw MessageFailure(*why);
  if (subject) {
    // Each field's old text as the tree would hold it, so that the plug-in's change, made to
    // the first one's tree text, is found in it and made to the others' alike.
    std::vector<std::u16string> olds;
    for (const std::u16string& text : parsed.headers.subjects) olds.push_back(HostText(text));
    outcome.tag_kept = !olds.empty() && outcome.new_subject == ExpectedSubject(outcome) &&
                       std::all_of(olds.begin(), olds.end(), [&](const std::u16string& old) {
                         return CarriesTag(outcome.called_for, qv::ToUtf8(old));
                       });
    if (!outcome.tag_kept) {
      output = ReplaceSubjects(output, HostText(parsed.headers.subject.value_or(u"")), *subject, olds);
    }
  }
  outcome.verdict = VerdictName(outcome.called_for);
  for (const std::string* name : {&options.add_header, &options.request_header}) {
    if (name->empty()) continue;
    output = SetHeaderField(output, *name, LenientUtf16(VerdictFieldValue(outcome)));
  }
  outcome.changed = output != raw;
  outcome.output = std::move(output);
}

}  // namespace

std::string VerdictFieldValue(const MessageOutcome& outcome) {
  const std::vector<std::string> names = VerdictNames(outcome);
  if (names.empty()) return outcome.verdict;
  return outcome.verdict + "; " + JoinNames(names, ", ");
}

MessageOutcome ProcessMessage(std::string_view raw, const ScanEngine& engine,
                              const hostkit::Plugin& plugin, const PipelineOptions& options) {
  MessageOutcome outcome;
  CollectorScope collect(outcome.events, options.trace_events);
  std::string reason;
  try {
    Process(raw, engine, plugin, options, outcome);
    return outcome;
  } catch (const MessageFailure& failure) {
    reason = failure.what();
  } catch (...) {
    reason = ThrownText("processing");
  }
  outcome.Fail(std::move(reason));
  return outcome;
}

}  // namespace qvmail
