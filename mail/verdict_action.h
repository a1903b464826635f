// What a front end does with a message after the pipeline has tagged it, chosen per verdict by
// the administrator (`--on-infected`, `--on-suspicious`). The pipeline itself always tags; the
// action is the front end's answer on top of that.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mail/pipeline.h"

namespace qvmail {

enum class VerdictAction {
  kTag,         // deliver the tagged message (the default)
  kReject,      // refuse it: the milter answers 550 5.7.1, the filter form exits 77
  kQuarantine,  // the milter: tagged, and held in the server's hold queue
  kDiscard,     // the milter: accepted and dropped
};

// "tag", "reject", "quarantine", "discard".
const char* ActionName(VerdictAction action) noexcept;
// The action named `name`; nothing for any other text.
std::optional<VerdictAction> ActionNamed(const std::string& name);

// The actions chosen per verdict.
struct VerdictActions {
  VerdictAction on_infected = VerdictAction::kTag;
  VerdictAction on_suspicious = VerdictAction::kTag;
};

// The action for a message the pipeline went through: `on_infected` for the verdicts
// "infected" and "disinfected" (an infected object was found, stripped or not),
// `on_suspicious` for "suspicious", kTag for every other verdict and for a failed message.
VerdictAction ActionFor(const MessageOutcome& outcome, const VerdictActions& actions) noexcept;

// Why the objects that could not be scanned fully (status kIncomplete) were not: each reason
// once, in order ("Heuristics.Encrypted.Zip", "Heuristics.Limits.Exceeded.MaxFileSize", "more
// than 1000 MIME parts"). Empty when every object was scanned fully.
std::vector<std::string> IncompleteReasons(const MessageOutcome& outcome);

// What names the verdict: the detections, else IncompleteReasons (a suspicious verdict for an
// encrypted archive or a limit passed). Empty for a clean message.
std::vector<std::string> VerdictNames(const MessageOutcome& outcome);

// What a refusal names: the detections joined by ", ", else the reasons an object was not
// scanned fully (a suspicious verdict for an encrypted archive, say), else the verdict.
std::string RefusalSubject(const MessageOutcome& outcome);

}  // namespace qvmail
