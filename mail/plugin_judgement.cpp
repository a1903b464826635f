/*
 * Turns the outcome of a finished run into nothing or a one-line reason, checking call results
 * first, then the failure count, then the subject; the first check that settles it returns.
 */
#include "mail/plugin_judgement.h"

#include "mail/message_tree.h"
#include "mail/verdict.h"
#include "runtime/wide.h"

namespace qvmail {
namespace {

// Ends in "and " so that the caller can append what went wrong: 2 gives "the plug-in reported 2
// failures and ".
std::string Reported(size_t failures) {
  return "the plug-in reported " + std::to_string(failures) +
         (failures == 1 ? " failure and " : " failures and ");
}

}  // namespace

std::optional<std::string> ExpectedSubject(const MessageOutcome& outcome) {
  if (outcome.called_for == Verdict::kNone) return std::nullopt;
  // A missing old subject is tagged as an empty one.
  const std::u16string old_subject = HostText(qv::FromUtf8(outcome.old_subject.value_or("")));
  return TaggedSubject(outcome.called_for, qv::ToUtf8(old_subject));
}

std::optional<std::string> JudgePluginRun(const MessageOutcome& outcome) {
  // The first bad result in order is the one named, and a thrown text wins over its code.
  for (const EntryResult& result : outcome.results) {
    const std::string part = "part " + std::to_string(result.part) + ": ";
    if (!result.thrown.empty()) return part + result.thrown;
    if (result.code != 100) {
      return part + "the plug-in's call returned " + std::to_string(result.code);
    }
  }
  const size_t failures = outcome.events.failures.size();
  if (failures == 0) return std::nullopt;
  const std::optional<std::string> expected = ExpectedSubject(outcome);
  // Two absent subjects also compare equal, but an absent one differs from an empty string.
  if (outcome.new_subject == expected) return std::nullopt;
  // Here a new subject must be set, since two absent ones returned above.
  if (!expected) {
    return Reported(failures) + "rewrote the subject where the statuses call for no verdict";
  }
  if (!outcome.new_subject) {
    return Reported(failures) + "left the subject untagged where the statuses call for " +
           VerdictName(outcome.called_for);
  }
  return Reported(failures) + "set a subject other than the old one tagged " +
         VerdictName(outcome.called_for);
}

}  // namespace qvmail
